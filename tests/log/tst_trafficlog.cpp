/*
 * Drives a TrafficLog through its public calls and compares the file it leaves, byte for byte,
 * with text the test builds itself. Most tests follow one path: make a log on a fresh temporary
 * path, fix its clock, play moments such as tunnelStarted() or clientData(), keep a running copy
 * of the entries, then read the file back. Signal spies count the reports of failure, recovery and
 * re-creation. Tests that use the writer thread wait with finishWrites() or let the log go before
 * they compare, because entries may still be on their way to disk until then.
 */
#include "NumberedLogReader.h"
#include "Payload.h"
#include "TrafficLog.h"
#include "WriteBlocker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using Moment = std::function<void(TrafficLog &)>;
// Lets QTest::addColumn and QFETCH carry a std::function through the data tables. The macro
// specialises a Qt template, so it has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(Moment)
Q_DECLARE_METATYPE(WriteBlocker::Kind)

namespace {

// The hour is past noon and the day is above 12, so a 12-hour clock differs from a 24-hour one (10
// PM against 22) and a swapped day and month would show.
const QDateTime FixedNow(QDate(2004, 5, 17), QTime(22, 15, 7));
const QLocale UsEnglish(QLocale::English, QLocale::UnitedStates);
// The start and stop entries are 45 bytes each, line end included; the waiting-limit test counts
// on that length.
const QByteArray UsStarted = "**** DEBUG STARTED 5/17/04/10:15:07 PM ****\r\n";
const QByteArray UsStopped = "**** DEBUG STOPPED 5/17/04/10:15:07 PM ****\r\n";

// Called before the first moment, so that start and stop entries carry FixedNow in a known locale.
// Tests that compare neither entry's time leave it out.
void useFixedClock(TrafficLog &log, const QLocale &locale = UsEnglish)
{
    log.setClock([] { return FixedNow; });
    log.setLocale(locale);
}

// The file's bytes, or nothing when it cannot be read (absent, not a file).
std::optional<QByteArray> fileBytes(const QString &path)
{
    // isFile() is asked before open(), so a FIFO is turned away without an open that could block.
    // An empty file gives an empty array, which does not compare equal to the nullopt of an absent
    // one; several tests rely on that difference.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask keeps the
// permission, set-ID and sticky bits; a failed call gives mode_t(-1), which no masked mode can
// equal.
mode_t permissions(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

// The explicit chmod makes the mode exact whatever the umask is. The file is closed when the
// function returns, so its bytes and its modification time are settled by then.
bool writeFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
           && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Includes NUL, CR, LF and the bytes above 127, so text handling, line-end translation or stopping
// at a zero byte would change the result.
QByteArray allByteValues()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// 16 KiB in which every offset has its own pattern, so a lost, doubled or
// misplaced piece shows.
QByteArray bigChunk(int seed)
{
    // The i / 251 term breaks the period of 256 that i * 7 alone would have. With seed 1, offset 0
    // holds 13 and offset 256 holds (1792 + 13 + 1) & 0xff = 14, so a piece shifted by 256 bytes
    // is still seen.
    QByteArray bytes(16 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + seed * 13 + i / 251) & 0xff);
    return bytes;
}

// Expected text of an acceptance without a tunnel number. The host comes in as bytes because the
// file holds it as UTF-8; for "localhost" and a one-digit ID the entry is 56 bytes.
QByteArray accepted(const QByteArray &host, qint32 id)
{
    return "Connection request from " + host + " [127.0.0.1] <> ID: " + QByteArray::number(id) + "\r\n";
}

// Adds 10 bytes to the chunk: the 8 of the prefix and the CR LF. That CR LF is added even if the
// chunk already ends in one.
QByteArray clientEntry(const QByteArray &chunk)
{
    return "CLIENT> " + chunk + "\r\n";
}

QByteArray serverEntry(const QByteArray &chunk)
{
    return "SERVER> " + chunk + "\r\n";
}

// One step of a scripted run: the moment, the entry it adds and whether it
// brings the file up to date.
struct Step {
    // Takes the log as an argument, so one step can be played on whichever log a test has made.
    Moment moment;
    // The bytes this moment alone adds to the log, to be appended to the test's running copy.
    QByteArray entry;
    // False for a moment whose entry stays in memory until a later one writes it. The test then
    // expects the file to be as it was before the step.
    bool rewrites;
};

// The chunk is captured by value, as the step is stored in a list and played after this call has
// returned.
Step clientStep(const QByteArray &chunk)
{
    return {[chunk](TrafficLog &log) { log.clientData(chunk); }, clientEntry(chunk), true};
}

Step serverStep(const QByteArray &chunk)
{
    return {[chunk](TrafficLog &log) { log.serverData(chunk); }, serverEntry(chunk), true};
}

// An acceptance is held back and goes to disk with the next moment that writes, hence the false at
// the end.
Step acceptedStep(const QString &host, qint32 id)
{
    return {[host, id](TrafficLog &log) { log.clientAccepted(host, QStringLiteral("127.0.0.1"), id); },
            accepted(host.toUtf8(), id), false};
}

// Copies UsStarted while static objects are being initialised. That works because objects in one
// source file are initialised in the order of their definitions, so these two must stay below the
// texts they use.
const Step StartedStep{[](TrafficLog &log) { log.tunnelStarted(); }, UsStarted, true};
const Step StoppedStep{[](TrafficLog &log) { log.tunnelStopped(); }, UsStopped, true};

} // namespace

// QTest runs the private slots as tests, pairs each with the slot of the same name ending in
// _data, and calls init() and cleanup() around every row. No row sees a file left by another.
class tst_TrafficLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void entryBytes_data();
    void entryBytes();
    void numberedEntryBytes_data();
    void numberedEntryBytes();
    void tunnelsAtOnceRebuildFromTheFile_data();
    void tunnelsAtOnceRebuildFromTheFile();
    void fileHoldsTheLogAfterEveryMoment_data();
    void fileHoldsTheLogAfterEveryMoment();
    void writerThreadKeepsWithinItsLimitAndWritesAllAtClose_data();
    void writerThreadKeepsWithinItsLimitAndWritesAllAtClose();
    void earlierRunsFileUntouchedUntilFirstWrite_data();
    void earlierRunsFileUntouchedUntilFirstWrite();
    void heldEntriesWrittenAtTheEnd_data();
    void heldEntriesWrittenAtTheEnd();
    void newFileIsOwnerOnly_data();
    void newFileIsOwnerOnly();
    void refusesWhatIsNotItsOwnPlainFile_data();
    void refusesWhatIsNotItsOwnPlainFile();
    void keepsGoingWhileUnwritableAndCatchesUp_data();
    void keepsGoingWhileUnwritableAndCatchesUp();
    void beginsAnewWhenChangedFromOutside_data();
    void beginsAnewWhenChangedFromOutside();
    void removalIsNoticedBetweenMoments_data();
    void removalIsNoticedBetweenMoments();
    void twoRunsInOneDirectoryKeepTheirOwnLogs_data();
    void twoRunsInOneDirectoryKeepTheirOwnLogs();
    void dropsPastTheLimitAndMarksTheGap();
    void defaultFileIsBesideTheExecutable();

private:
    // Optional so that init() can make a new directory for each row and cleanup() can remove it
    // while the test object lives on.
    std::optional<QTemporaryDir> m_dir;
    // Names the file but does not create it; a test that needs an earlier file there writes one
    // first.
    QString m_path;
};

// A failed QVERIFY here makes QTest skip the test function for this row, so no test runs without a
// directory.
void tst_TrafficLog::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("debug.log"));
}

// Runs after the test function has returned, also after a failed comparison, so the test's own
// logs are closed before the directory and what is in it are deleted.
void tst_TrafficLog::cleanup()
{
    m_dir.reset();
}

// Each row gives one moment and the whole file it must leave. All use the calls without a tunnel
// number, whose entries carry neither number nor length.
void tst_TrafficLog::entryBytes_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QByteArray>("file");

    // An acceptance alone stays in memory, so these rows flush explicitly; the other rows need no
    // flush, since their moments write by themselves.
    const auto acceptedBy = [](QString host, qint32 id) {
        return Moment([host, id](TrafficLog &log) {
            log.clientAccepted(host, QStringLiteral("127.0.0.1"), id);
            log.flushLogFile();
        });
    };
    const auto client = [](QByteArray chunk) { return Moment([chunk](TrafficLog &log) { log.clientData(chunk); }); };
    const auto server = [](QByteArray chunk) { return Moment([chunk](TrafficLog &log) { log.serverData(chunk); }); };
    const Moment started = [](TrafficLog &log) { log.tunnelStarted(); };
    const Moment stopped = [](TrafficLog &log) { log.tunnelStopped(); };
    const QLocale german(QLocale::German, QLocale::Germany);

    QTest::newRow("connection request") << UsEnglish << acceptedBy("localhost", 1234)
                                        << QByteArray("Connection request from localhost [127.0.0.1] <> ID: 1234\r\n");
    QTest::newRow("empty host name, negative id")
        << UsEnglish << acceptedBy(QString(), -7) << QByteArray("Connection request from  [127.0.0.1] <> ID: -7\r\n");
    // The lowest 32-bit value has no positive counterpart, so printing it by negating it first
    // would overflow.
    QTest::newRow("lowest id") << UsEnglish << acceptedBy("localhost", std::numeric_limits<qint32>::min())
                               << QByteArray("Connection request from localhost [127.0.0.1] <> ID: -2147483648\r\n");
    // The expected literal is split after \xbc because a hex escape takes every hex digit that
    // follows, and the c of "cher" is one.
    QTest::newRow("host name beyond ASCII, as UTF-8")
        << UsEnglish << acceptedBy(QStringLiteral("b\u00fccher"), 0)
        << QByteArray("Connection request from b\xc3\xbc" "cher [127.0.0.1] <> ID: 0\r\n");
    QTest::newRow("started, month/day/year runs on into the time") << UsEnglish << started << UsStarted;
    QTest::newRow("stopped") << UsEnglish << stopped << UsStopped;
    QTest::newRow("started, German forms")
        << german << started << QByteArray("**** DEBUG STARTED 17.05.04/22:15:07 ****\r\n");
    QTest::newRow("stopped, German forms")
        << german << stopped << QByteArray("**** DEBUG STOPPED 17.05.04/22:15:07 ****\r\n");
    // The time of day carries seconds and no time zone, wherever the locale
    // puts the zone in its long form.
    QTest::newRow("started, Spanish forms (zone in brackets)")
        << QLocale(QLocale::Spanish, QLocale::Spain) << started
        << QByteArray("**** DEBUG STARTED 17/5/04/22:15:07 ****\r\n");
    QTest::newRow("started, Chinese forms (zone first)")
        << QLocale(QLocale::Chinese, QLocale::China) << started
        << QByteArray("**** DEBUG STARTED 2004/5/17/22:15:07 ****\r\n");
    QTest::newRow("started, Japanese forms (units as literals)")
        << QLocale(QLocale::Japanese, QLocale::Japan) << started
        << QByteArray("**** DEBUG STARTED 2004/05/17/22\u664215\u520607\u79d2 ****\r\n");
    QTest::newRow("client chunk") << UsEnglish << client("GET / HTTP/1.0") << QByteArray("CLIENT> GET / HTTP/1.0\r\n");
    // The chunk ends in two line ends and the entry adds its own, so three stand in the file.
    // Nothing is trimmed from relayed data.
    QTest::newRow("server chunk ending in CR LF")
        << UsEnglish << server("HTTP/1.0 200 Connection established\r\n\r\n")
        << QByteArray("SERVER> HTTP/1.0 200 Connection established\r\n\r\n\r\n");
    // Without numbers the chunk is copied as it is, so text shaped like an entry cannot be told
    // from a real one. The numbered form below gives a length for that reason.
    QTest::newRow("chunk holding entry texts")
        << UsEnglish << client("a\r\nCLIENT> b\r\n**** DEBUG STOPPED c")
        << QByteArray("CLIENT> a\r\nCLIENT> b\r\n**** DEBUG STOPPED c\r\n");
    QTest::newRow("client chunk with every byte value")
        << UsEnglish << client(allByteValues()) << QByteArray("CLIENT> " + allByteValues() + "\r\n");
    QTest::newRow("server chunk with every byte value")
        << UsEnglish << server(allByteValues()) << QByteArray("SERVER> " + allByteValues() + "\r\n");
    // An empty chunk is still an entry: the prefix and the line end, 10 bytes.
    QTest::newRow("empty chunk") << UsEnglish << server(QByteArray()) << QByteArray("SERVER> \r\n");
}

// Reads the file while the log is still open. No writer thread is set, so the entry must be on
// disk when the moment returns, without a close or a wait.
void tst_TrafficLog::entryBytes()
{
    QFETCH(QLocale, locale);
    QFETCH(Moment, moment);
    QFETCH(QByteArray, file);

    TrafficLog log(m_path);
    useFixedClock(log, locale);
    moment(log);

    QCOMPARE(fileBytes(m_path), file);
    QCOMPARE(log.waitingBytes(), 0);
}

// Rows for the calls that take a tunnel number. Every entry starts with the number in brackets,
// and a data entry gives the byte count of its chunk on the first line, with the chunk after it.
void tst_TrafficLog::numberedEntryBytes_data()
{
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<QByteArray>("file");

    // The chunk contains a complete numbered head and a stop text. It is 51 bytes long, so the
    // head must say 51, and a reader that goes by the length steps over the false heads inside.
    const QByteArray tricky = "a\r\n[7] CLIENT> 3\r\nb\r\nSERVER> \r\n**** DEBUG STOPPED c";
    QTest::newRow("connection request: the ID is the tunnel's number")
        << Moment([](TrafficLog &log) {
               log.clientAccepted(7, QStringLiteral("localhost"), QStringLiteral("127.0.0.1"));
               log.flushLogFile();
           })
        << QByteArray("[7] Connection request from localhost [127.0.0.1] <> ID: 7\r\n");
    QTest::newRow("started") << Moment([](TrafficLog &log) { log.tunnelStarted(7); }) << "[7] " + UsStarted;
    QTest::newRow("stopped") << Moment([](TrafficLog &log) { log.tunnelStopped(12); }) << "[12] " + UsStopped;
    // "GET / HTTP/1.0" is 14 bytes; the closing CR LF of the entry is not counted.
    QTest::newRow("client chunk with its length")
        << Moment([](TrafficLog &log) { log.clientData(7, "GET / HTTP/1.0"); })
        << QByteArray("[7] CLIENT> 14\r\nGET / HTTP/1.0\r\n");
    QTest::newRow("server chunk holding entry texts")
        << Moment([tricky](TrafficLog &log) { log.serverData(3, tricky); })
        << "[3] SERVER> " + QByteArray::number(tricky.size()) + "\r\n" + tricky + "\r\n";
    QTest::newRow("chunk with every byte value")
        << Moment([](TrafficLog &log) { log.clientData(1, allByteValues()); })
        << "[1] CLIENT> 256\r\n" + allByteValues() + "\r\n";
    // Two line ends follow each other here: one closes the head, the other closes the entry after
    // a chunk of no bytes.
    QTest::newRow("empty chunk") << Moment([](TrafficLog &log) { log.serverData(2, QByteArray()); })
                                 << QByteArray("[2] SERVER> 0\r\n\r\n");
    QTest::newRow("highest number")
        << Moment([](TrafficLog &log) { log.clientData(std::numeric_limits<qint32>::max(), "x"); })
        << QByteArray("[2147483647] CLIENT> 1\r\nx\r\n");
    // The request ID the session passes is not the tunnel's; the number is.
    QTest::newRow("a tunnel's sink: its number, and its stop entry when it goes")
        << Moment([](TrafficLog &log) {
               // The sink goes at the end of the lambda, and its destruction adds the stop entry
               // that nobody asked for by a call. The ID 99 given on acceptance must not show up
               // in the file.
               auto sink = log.tunnelLog(5);
               sink->clientAccepted(QStringLiteral("h"), QStringLiteral("127.0.0.1"), 99);
               sink->tunnelStarted();
               sink->clientData("hi");
           })
        << "[5] Connection request from h [127.0.0.1] <> ID: 5\r\n[5] " + UsStarted + "[5] CLIENT> 2\r\nhi\r\n[5] "
               + UsStopped;
    QTest::newRow("a tunnel's sink: one stop entry, told or not")
        << Moment([](TrafficLog &log) {
               // Two calls and the destruction make three chances to write a stop entry; one may
               // be written.
               auto sink = log.tunnelLog(6);
               sink->clientAccepted(QStringLiteral("h"), QStringLiteral("127.0.0.1"), 6);
               sink->tunnelStopped();
               sink->tunnelStopped();
           })
        << "[6] Connection request from h [127.0.0.1] <> ID: 6\r\n[6] " + UsStopped;
    // The returned sink is dropped at once. As it never accepted a client, its destruction has no
    // tunnel to close in the log.
    QTest::newRow("a sink that accepted nothing writes nothing")
        << Moment([](TrafficLog &log) { (void)log.tunnelLog(8); }) << QByteArray();
}

// writeHeld() brings out an entry a moment has left in memory. The row that writes nothing expects
// empty content; fileBytes() would give nullopt for an absent file, and that does not equal an
// empty array.
void tst_TrafficLog::numberedEntryBytes()
{
    QFETCH(Moment, moment);
    QFETCH(QByteArray, file);

    TrafficLog log(m_path);
    useFixedClock(log);
    moment(log);
    log.writeHeld();

    QCOMPARE(Payload::fileContent(m_path), file);
}

void tst_TrafficLog::tunnelsAtOnceRebuildFromTheFile_data()
{
    QTest::addColumn<bool>("writerThread");
    QTest::newRow("written in line") << false;
    QTest::newRow("written by the writer thread") << true;
}

// Eight tunnels' moments interleaved in one log, their data holding every byte
// value and the entries' own texts: the file read back by the lengths gives
// every tunnel's two streams byte for byte and its entries in order, with a
// stop entry for each whatever ended it.
void tst_TrafficLog::tunnelsAtOnceRebuildFromTheFile()
{
    QFETCH(bool, writerThread);
    // With 40 rounds, tunnel 1 ends in round 38 and tunnel 8 in round 24, so every tunnel ends
    // inside the loop, and each at a different time.
    constexpr int Tunnels = 8;
    constexpr int Rounds = 40;
    // Joined at random, the pieces form false heads and stop texts in the middle of the data. A
    // reader that looked for these texts, and not for the lengths, would split the streams in the
    // wrong places.
    const QList<QByteArray> pieces = {allByteValues(), "\r\nCLIENT> ", "\r\nSERVER> ", "[3] SERVER> 5\r\n",
                                      "\r\n**** DEBUG STOPPED ", "\r\n", "]", QByteArray()};
    // The fixed seed makes a failure repeatable and gives the in-line row and the writer-thread
    // row the same data.
    QRandomGenerator random(24);
    // A chunk starts with its tunnel's digit, so it is never empty and a mix-up between tunnels
    // shows. One to five pieces follow, as the upper bound of bounded(1, 6) is left out; about one
    // chunk in eight also gets up to 200 KiB of pseudo-random bytes.
    const auto chunk = [&](int tunnel) {
        QByteArray bytes = QByteArray::number(tunnel);
        for (int n = random.bounded(1, 6); n > 0; --n)
            bytes += pieces.at(random.bounded(int(pieces.size())));
        if (random.bounded(8) == 0)
            bytes += Payload::pseudoRandom(random.bounded(200 * 1024), random.generate());
        return bytes;
    };

    // What one tunnel must read back as: its two streams joined from all chunks, and the kinds of
    // its entries in order. Neighbouring data entries of the same side count once in the story.
    struct Expected {
        QByteArray fromClient, fromServer;
        QList<QByteArray> story;
    };
    // The map keeps its keys sorted, so its key list can be compared directly with the reader's to
    // show that no tunnel is missing or made up.
    QMap<qint32, Expected> expected;
    {
        TrafficLog log(m_path);
        log.setWriterThread(writerThread);
        QSignalSpy failed(&log, &TrafficLog::writeFailed);
        // Declared after the log, so the sinks are destroyed before it, while the log they write
        // to still exists.
        std::vector<std::unique_ptr<TunnelLogSink>> sinks;
        for (int t = 1; t <= Tunnels; ++t) {
            sinks.push_back(log.tunnelLog(t));
            expected[t].story = {"accepted"};
        }
        // Tunnel t comes up in round t and ends in round Rounds - 2t: told by
        // the session (odd t) or by its sink going (even t). Tunnel 8's proxy
        // failed: it never starts.
        for (int round = 0; round < Rounds; ++round) {
            // Visits each tunnel once per round, starting one further on every time: round 0 goes
            // 1 to 8, round 1 goes 2 to 8 and then 1. Entries of different tunnels therefore meet
            // in changing order.
            for (int i = 0; i < Tunnels; ++i) {
                const int t = (i + round) % Tunnels + 1;
                std::unique_ptr<TunnelLogSink> &sink = sinks[std::size_t(t - 1)];
                Expected &e = expected[t];
                // A sink that was reset has had its stop entry, so its tunnel stays silent in the
                // later rounds.
                if (!sink)
                    continue;
                if (round == 0) {
                    // The ID passed is 1001 to 1008, unlike the tunnel numbers 1 to 8, so the
                    // check of tunnel.id below can tell which of the two was written.
                    sink->clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 1000 + t);
                } else if (round == t && t != Tunnels) {
                    // Tunnel 3, for example, starts in round 3, relays data in rounds 4 to 33 and
                    // stops in round 34. Between its acceptance and its start it writes nothing.
                    sink->tunnelStarted();
                    e.story.append("started");
                } else if (round == Rounds - 2 * t) {
                    if (t % 2 == 1)
                        sink->tunnelStopped();
                    // For an odd tunnel the stop was already told, so the reset must not add a
                    // second entry. For an even one the reset is what ends the tunnel.
                    sink.reset();
                    e.story.append("stopped");
                } else if (round > t && t != Tunnels) {
                    const QByteArray bytes = chunk(t);
                    const bool fromClient = random.bounded(2) == 0;
                    (fromClient ? e.fromClient : e.fromServer) += bytes;
                    if (fromClient)
                        sink->clientData(bytes);
                    else
                        sink->serverData(bytes);
                    const QByteArray kind = fromClient ? "client" : "server";
                    // Adds a kind only when the side changes: client, client, server becomes
                    // "client", "server".
                    if (e.story.last() != kind)
                        e.story.append(kind);
                }
            }
        }
        QCOMPARE(failed.count(), 0);
    }

    // Read after the log has gone, since its destruction is what guarantees the writer-thread row
    // that all entries are on disk.
    const NumberedLogReader reader(Payload::fileContent(m_path));
    QVERIFY2(reader.ok(), qPrintable(reader.error()));
    QCOMPARE(reader.tunnels().keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const NumberedLogReader::Tunnel &tunnel = reader.tunnels().value(it.key());
        const QString which = QStringLiteral("tunnel %1").arg(it.key());
        QCOMPARE(tunnel.id, qint64(it.key()));
        QVERIFY2(tunnel.story() == it->story, qPrintable(which + ": " + tunnel.story().join(' ')));
        // Reports the offset of the first difference, as the streams are far too long and too
        // binary to be printed usefully.
        QVERIFY2(tunnel.fromClient == it->fromClient,
                 qPrintable(which + QStringLiteral(": client stream differs at %1")
                                        .arg(Payload::firstDifference(tunnel.fromClient, it->fromClient))));
        QVERIFY2(tunnel.fromServer == it->fromServer,
                 qPrintable(which + QStringLiteral(": server stream differs at %1")
                                        .arg(Payload::firstDifference(tunnel.fromServer, it->fromServer))));
    }
    QCOMPARE(permissions(m_path), mode_t(0600));
}

void tst_TrafficLog::fileHoldsTheLogAfterEveryMoment_data()
{
    QTest::addColumn<bool>("writerThread");
    QTest::newRow("written in line") << false;
    QTest::newRow("written by the writer thread") << true;
}

// With the writer thread, once the entries handed to it are written.
void tst_TrafficLog::fileHoldsTheLogAfterEveryMoment()
{
    QFETCH(bool, writerThread);
    const QByteArray proxyAnswer = "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy\r\n\r\n";
    // Covers entries held one at a time and two in a row: clients 2 and 3 both wait until the
    // start that follows them takes both to disk. The last two steps write on a log that has
    // already been stopped once.
    const QList<Step> run = {
        acceptedStep("localhost", 1),
        StartedStep,
        serverStep(proxyAnswer),
        clientStep("GET / HTTP/1.0\r\n\r\n"),
        serverStep(allByteValues()),
        clientStep("CLIENT> \r\n"),
        StoppedStep,
        acceptedStep(QString(), 2),
        acceptedStep("localhost", 3), // its proxy connection failed: no moment in between
        StartedStep,
        clientStep(bigChunk(1)),
        serverStep("x"),
    };

    TrafficLog log(m_path);
    useFixedClock(log);
    log.setWriterThread(writerThread);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    QSignalSpy recreated(&log, &TrafficLog::fileRecreated);

    QByteArray whole;
    // Empty until the first step that writes, which makes the comparison demand that no file
    // exists after the first acceptance.
    std::optional<QByteArray> onDisk;
    for (int i = 0; i < run.size(); ++i) {
        run[i].moment(log);
        // Waits for the entries already handed to the writer thread. It does not push out a held
        // acceptance, which must still be counted as waiting below.
        log.finishWrites();
        whole += run[i].entry;
        if (run[i].rewrites)
            onDisk = whole;
        QVERIFY2(fileBytes(m_path) == onDisk, qPrintable(QStringLiteral("after step %1").arg(i)));
        // Whatever is not on disk must be counted as waiting. After the first acceptance that is
        // 56 bytes against no file; after the start entry the file holds 101 bytes and nothing
        // waits.
        QCOMPARE(log.waitingBytes(), whole.size() - onDisk.value_or(QByteArray()).size());
    }
    // Each byte of the log went to disk once.
    QCOMPARE(log.bytesWritten(), whole.size());
    QCOMPARE(failed.count(), 0);
    QCOMPARE(recreated.count(), 0);
}

void tst_TrafficLog::writerThreadKeepsWithinItsLimitAndWritesAllAtClose_data()
{
    QTest::addColumn<int>("chunkSize");
    QTest::addColumn<int>("tunnels");
    QTest::newRow("small chunks") << 1000 << 0;
    QTest::newRow("chunks of a full read") << 1024 * 1024 << 0;
    QTest::newRow("a chunk larger than the limit") << 3 * 1024 * 1024 << 0;
    // Several tunnels at once share the one limit: not one limit each.
    QTest::newRow("small chunks of 8 tunnels") << 1000 << 8;
    QTest::newRow("chunks of a full read of 8 tunnels") << 1024 * 1024 << 8;
}

// The file is never more than the bytes in flight behind the moments that have
// returned, its entries are whole and in order, and the log's end writes every
// entry still handed over.
void tst_TrafficLog::writerThreadKeepsWithinItsLimitAndWritesAllAtClose()
{
    QFETCH(int, chunkSize);
    QFETCH(int, tunnels);
    constexpr qint64 Limit = LogStage::DefaultInFlightLimit;
    // Relays at least eight times the limit, and at least four chunks, so the limit is reached
    // again and again and the owner has to be held back.
    const qint64 total = qMax<qint64>(8 * Limit, 4 * qint64(chunkSize));
    // The numbered heads: "[8] CLIENT> 1048576\r\n".
    const auto numbered = [](int tunnel, QByteArrayView side, const QByteArray &chunk) {
        // The number of bytes goes between the prefix and the first line end, as in the file, so
        // the same lambda serves both sides.
        return "[" + QByteArray::number(tunnel) + "] " + side.toByteArray() + QByteArray::number(chunk.size())
               + "\r\n" + chunk + "\r\n";
    };
    QByteArray whole;
    {
        TrafficLog log(m_path);
        useFixedClock(log);
        log.setWriterThread(true);
        QSignalSpy failed(&log, &TrafficLog::writeFailed);
        if (tunnels == 0) {
            log.tunnelStarted();
            whole += UsStarted;
        }
        for (int t = 1; t <= tunnels; ++t) {
            log.tunnelStarted(t);
            whole += "[" + QByteArray::number(t) + "] " + UsStarted;
        }
        int seed = 0;
        for (qint64 relayed = 0; relayed < total; relayed += chunkSize) {
            // One copy more than the division gives, then cut to size: 1000 bytes need 0 + 1
            // copies, 1 MiB takes 65 copies cut back to the length of 64. The growing seed makes
            // neighbouring chunks differ.
            const QByteArray chunk = bigChunk(++seed).repeated(chunkSize / (16 * 1024) + 1).left(chunkSize);
            // Seeds start at 1, so eight tunnels come in the order 2 to 8, then 1. An even seed is
            // a client chunk and gives an odd tunnel number, so each tunnel sends on one side.
            const int tunnel = tunnels == 0 ? 0 : seed % tunnels + 1;
            if (tunnels > 0 && seed % 2 == 0) {
                log.clientData(tunnel, chunk);
                whole += numbered(tunnel, "CLIENT> ", chunk);
            } else if (tunnels > 0) {
                log.serverData(tunnel, chunk);
                whole += numbered(tunnel, "SERVER> ", chunk);
            } else if (seed % 2 == 0) {
                log.clientData(chunk);
                whole += clientEntry(chunk);
            } else {
                log.serverData(chunk);
                whole += serverEntry(chunk);
            }
            // The chunks' bytes in flight are within the limit, each entry with
            // its prefix and line end; a chunk larger than the limit went
            // alone, after everything before it.
            const qint64 entries = qMax<qint64>(1, Limit / chunkSize);
            // Without numbers an entry adds 10 bytes to its chunk. With them the longest addition
            // is the 21 bytes of "[8] CLIENT> 1048576" and its line end, plus the closing CR LF:
            // 23, within the 24 allowed.
            const qint64 behind = qMax<qint64>(Limit, chunkSize) + entries * (tunnels == 0 ? 10 : 24);
            // A new QFileInfo each time avoids a remembered size. It reports 0 for a file that
            // does not exist yet, which counts here as nothing written.
            const qint64 onDisk = QFileInfo(m_path).size();
            QVERIFY2(onDisk >= whole.size() - behind, qPrintable(QStringLiteral("%1 of %2").arg(onDisk).arg(whole.size())));
        }
        if (tunnels == 0) {
            log.tunnelStopped();
            whole += UsStopped;
        }
        for (int t = 1; t <= tunnels; ++t) {
            log.tunnelStopped(t);
            whole += "[" + QByteArray::number(t) + "] " + UsStopped;
        }
        QCOMPARE(failed.count(), 0);
    }
    // No finishWrites() came before this, so the log's destruction alone must have written what
    // was still in flight.
    QVERIFY(fileBytes(m_path) == whole);
    QCOMPARE(permissions(m_path), mode_t(0600));
}

void tst_TrafficLog::earlierRunsFileUntouchedUntilFirstWrite_data()
{
    QTest::addColumn<int>("oldMode");
    QTest::newRow("owner-only") << 0600;
    QTest::newRow("readable by all") << 0644;
    QTest::newRow("writable by all") << 0666;
}

void tst_TrafficLog::earlierRunsFileUntouchedUntilFirstWrite()
{
    QFETCH(int, oldMode);
    // Longer than this run's log, so a file that is not cut would show its tail.
    const QByteArray earlierRun = QByteArray("CLIENT> from an earlier run\r\n").repeated(100);
    QVERIFY(writeFile(m_path, earlierRun, mode_t(oldMode)));
    // Taken once the file is closed, so any later change of the time comes from the log.
    const QDateTime oldTime = QFileInfo(m_path).lastModified();

    TrafficLog log(m_path);
    useFixedClock(log);
    log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 5);
    // The acceptance is held in memory, so the earlier file must keep its content, mode and time:
    // making a log and accepting a client may not open the file in a way that alters it.
    QCOMPARE(fileBytes(m_path), earlierRun);
    QCOMPARE(permissions(m_path), mode_t(oldMode));
    QCOMPARE(QFileInfo(m_path).lastModified(), oldTime);

    log.tunnelStarted();
    // The 2900 bytes of the earlier run give way to the 101 of this one, and a file that others
    // could read or write becomes owner-only in the same step.
    QCOMPARE(fileBytes(m_path), accepted("localhost", 5) + UsStarted);
    QCOMPARE(permissions(m_path), mode_t(0600));
}

void tst_TrafficLog::heldEntriesWrittenAtTheEnd_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<bool>("writerThread");
    for (const bool writerThread : {false, true}) {
        const char *const how = writerThread ? ", writer thread" : "";
        QTest::addRow("nothing held: the earlier run's file stays%s", how) << 0 << false << writerThread;
        QTest::addRow("three clients whose tunnel never came up%s", how) << 3 << false << writerThread;
        QTest::addRow("a client held after a tunnel%s", how) << 1 << true << writerThread;
    }
}

// Only the end of the program writes what a client's entry left held; with
// nothing held it does not even begin the file.
void tst_TrafficLog::heldEntriesWrittenAtTheEnd()
{
    QFETCH(int, clients);
    QFETCH(bool, tunnel);
    QFETCH(bool, writerThread);
    const QByteArray earlierRun = QByteArrayLiteral("CLIENT> from an earlier run\r\n");
    QVERIFY(writeFile(m_path, earlierRun, 0600));
    TrafficLog log(m_path);
    useFixedClock(log);
    log.setWriterThread(writerThread);
    // Until something is written, the earlier run's text is what the file must show.
    QByteArray expected = earlierRun;
    if (tunnel) {
        log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 1);
        log.tunnelStarted();
        log.tunnelStopped();
        expected = accepted("localhost", 1) + UsStarted + UsStopped;
    }
    QByteArray held;
    // IDs start at 2, as 1 belongs to the client of the finished tunnel.
    for (int id = 2; id < 2 + clients; ++id) {
        log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), id);
        held += accepted("localhost", id);
    }
    // Rules out that the file looks unchanged just because the writer thread is behind. The held
    // entries must still be missing after this wait.
    log.finishWrites();
    QCOMPARE(fileBytes(m_path), expected);
    // The file is read straight after the call in the writer-thread rows too, so writeHeld() has
    // to return with the entries on disk.
    log.writeHeld();
    // After a tunnel the held entries are appended to this run's file. Without one they are its
    // first write, so the earlier run's text goes. With no clients nothing changes.
    if (clients > 0)
        expected = (tunnel ? expected : QByteArray()) + held;
    QCOMPARE(fileBytes(m_path), expected);
    QCOMPARE(log.waitingBytes(), 0);
    // A second call finds nothing held and must not write the entries again.
    log.writeHeld();
    QCOMPARE(fileBytes(m_path), expected);
}

void tst_TrafficLog::newFileIsOwnerOnly_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
}

void tst_TrafficLog::newFileIsOwnerOnly()
{
    QFETCH(int, mask);
    // The umask belongs to the whole process. It is put back before the comparison, because a
    // failed QCOMPARE returns at once and would leave the changed mask to the tests that follow.
    const mode_t saved = ::umask(mode_t(mask));
    TrafficLog log(m_path);
    log.tunnelStarted();
    log.serverData("secret");
    ::umask(saved);

    // A umask of 077 would give this mode to an ordinary new file as well; the rows with 000 and
    // 022 show that the log sets it itself.
    QCOMPARE(permissions(m_path), mode_t(0600));
}

void tst_TrafficLog::refusesWhatIsNotItsOwnPlainFile_data()
{
    QTest::addColumn<QString>("thing");
    QTest::newRow("symbolic link to a file") << "symlink";
    QTest::newRow("symbolic link to nothing") << "dangling symlink";
    // A hard link is a regular file to open() and to isFile(); its link count is what gives it
    // away.
    QTest::newRow("hard link to another file") << "hard link";
    // Opening a FIFO for writing blocks until a reader comes, so this row also shows that the log
    // does not hang.
    QTest::newRow("FIFO with no reader") << "fifo";
    QTest::newRow("directory") << "directory";
}

// Whatever stands in the file's place and is not a plain file of the log's own
// is reported and left alone; nothing is written through it, and the log
// catches up once it is gone.
void tst_TrafficLog::refusesWhatIsNotItsOwnPlainFile()
{
    QFETCH(QString, thing);
    const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
    const QByteArray targetBytes = "someone else's file\n";
    const QByteArray path = QFile::encodeName(m_path);

    if (thing == "symlink" || thing == "hard link")
        QVERIFY(writeFile(target, targetBytes, 0644));
    if (thing == "symlink" || thing == "dangling symlink")
        QVERIFY(::symlink(QFile::encodeName(target).constData(), path.constData()) == 0);
    else if (thing == "hard link")
        QVERIFY(::link(QFile::encodeName(target).constData(), path.constData()) == 0);
    else if (thing == "fifo")
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    else if (thing == "directory")
        QVERIFY(QDir().mkdir(m_path));

    TrafficLog log(m_path);
    useFixedClock(log);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    QSignalSpy recovered(&log, &TrafficLog::writeRecovered);
    log.tunnelStarted();
    log.clientData("password");
    log.serverData("ok");

    // Three moments went unwritten, yet the failure is told once, with the path and a reason that
    // is not empty.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), m_path);
    QVERIFY(!failed.first().at(1).toString().isEmpty());
    // Opening the path with O_CREAT through a dangling link would have created the target, so its
    // absence shows that the link was not followed.
    if (thing == "dangling symlink")
        QVERIFY(!QFileInfo::exists(target));
    else if (thing != "fifo" && thing != "directory") {
        // The mode is checked along with the bytes, since setting the log's own 0600 through the
        // link would alter the other file without writing to it.
        QCOMPARE(fileBytes(target), targetBytes);
        QCOMPARE(permissions(target), mode_t(0644));
    }
    const QByteArray whole = UsStarted + clientEntry("password") + serverEntry("ok");
    // All three entries are kept in memory, 45 + 18 + 12 = 75 bytes, ready for when the path is
    // free.
    QCOMPARE(log.waitingBytes(), whole.size());

    if (thing == "directory")
        QVERIFY(QDir().rmdir(m_path));
    else
        QVERIFY(::unlink(path.constData()) == 0);
    // The next moment tries the path again and writes the waiting entries before its own. The
    // directory row also needed rmdir to succeed, so nothing was put inside it.
    log.tunnelStopped();
    QCOMPARE(fileBytes(m_path), whole + UsStopped);
    QCOMPARE(permissions(m_path), mode_t(0600));
    QCOMPARE(recovered.count(), 1);
    QCOMPARE(failed.count(), 1);
}

void tst_TrafficLog::keepsGoingWhileUnwritableAndCatchesUp_data()
{
    QTest::addColumn<WriteBlocker::Kind>("kind");
    QTest::addColumn<bool>("writerThread");
    for (const bool writerThread : {false, true}) {
        const char *const how = writerThread ? ", writer thread" : "";
        QTest::addRow("directory path names a regular file%s", how) << WriteBlocker::Kind::ParentIsFile << writerThread;
        QTest::addRow("directory without write permission%s", how)
            << WriteBlocker::Kind::NoWritePermission << writerThread;
        QTest::addRow("read-only mount%s", how) << WriteBlocker::Kind::ReadOnlyMount << writerThread;
        QTest::addRow("full disk%s", how) << WriteBlocker::Kind::FullDisk << writerThread;
        QTest::addRow("file size limit%s", how) << WriteBlocker::Kind::FileSizeLimit << writerThread;
    }
}

void tst_TrafficLog::keepsGoingWhileUnwritableAndCatchesUp()
{
    QFETCH(WriteBlocker::Kind, kind);
    QFETCH(bool, writerThread);
    // The blocker works on a directory of its own below the temporary one, which leaves m_dir
    // itself usable for cleanup().
    const QString directory = m_dir->filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(directory));
    const QString path = QDir(directory).filePath(QStringLiteral("debug.log"));
    WriteBlocker blocker(kind, directory);
    // An empty string means ready. Any other answer is the reason this kind of obstacle cannot be
    // set up on the machine, and the row is skipped, not failed.
    if (const QString why = blocker.prepare(); !why.isEmpty())
        QSKIP(qPrintable(why));

    TrafficLog log(path);
    useFixedClock(log);
    log.setWriterThread(writerThread);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    QSignalSpy recovered(&log, &TrafficLog::writeRecovered);

    QList<Step> before = {acceptedStep("localhost", 9), StartedStep, clientStep("hello")};
    QList<Step> during = {serverStep(bigChunk(1)), clientStep(bigChunk(2)), acceptedStep("localhost", 10),
                          serverStep(bigChunk(3))};
    // Some obstacles must be in place before the file exists. The steps meant to come before are
    // then played while blocked, so the whole log has to wait in memory.
    if (!blocker.blocksMidRun()) {
        during = before + during;
        before.clear();
    }

    QByteArray whole;
    for (const Step &step : std::as_const(before)) {
        step.moment(log);
        whole += step.entry;
    }
    log.finishWrites();
    // The text "(none)" makes an absent file comparable with a run that has written nothing so
    // far; an empty file would fail here.
    QCOMPARE(fileBytes(path).value_or("(none)"), whole.isEmpty() ? QByteArray("(none)") : whole);

    if (const QString why = blocker.block(path); !why.isEmpty())
        QFAIL(qPrintable(why));
    for (const Step &step : std::as_const(during)) {
        step.moment(log);
        whole += step.entry;
        // The file, where there is one, goes on holding the beginning of the log.
        if (const auto bytes = fileBytes(path))
            QVERIFY(whole.startsWith(*bytes));
    }
    log.finishWrites();
    if (const QString why = blocker.unblock(); !why.isEmpty())
        QFAIL(qPrintable(why));
    // The writer thread's findings are told on the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().at(0).toString(), path);
    // Lifting the obstacle is not enough to recover: no moment has come since, so nothing has
    // tried to write again and bytes must still be waiting.
    QCOMPARE(recovered.count(), 0);
    QVERIFY(log.waitingBytes() > 0);

    log.tunnelStopped();
    whole += UsStopped;
    log.finishWrites();
    // Every entry is there in order, whether it was written before, during or after the obstacle.
    QVERIFY(fileBytes(path) == whole);
    QCOMPARE(log.waitingBytes(), 0);
    // Bytes that reached the file before the disk was full or the size limit was met count once;
    // the catching up must go on after them and not write them again.
    QCOMPARE(log.bytesWritten(), whole.size());
    QCOMPARE(permissions(path), mode_t(0600));
    QTRY_COMPARE_WITH_TIMEOUT(recovered.count(), 1, 5000);
    QCOMPARE(failed.count(), 1);
}

void tst_TrafficLog::beginsAnewWhenChangedFromOutside_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("checkedAtEveryMoment");
    // Each pair is the text for the row's name and the key the test function branches on.
    const char *changes[][2] = {{"removed", "remove"},
                                {"cut to nothing", "truncate"},
                                {"replaced by another file", "replace"},
                                {"grown by another writer", "append"}};
    for (const auto &change : changes) {
        QTest::addRow("%s, checked at every moment", change[0]) << change[1] << true;
        // Seen by the watch on the directory, or by the check at the first moment
        // after the check interval.
        QTest::addRow("%s, checked after the interval", change[0]) << change[1] << false;
    }
}

void tst_TrafficLog::beginsAnewWhenChangedFromOutside()
{
    QFETCH(QString, change);
    QFETCH(bool, checkedAtEveryMoment);
    TrafficLog log(m_path);
    useFixedClock(log);
    // An interval of zero makes every moment check the file first, so the change is found without
    // the event loop running.
    if (checkedAtEveryMoment)
        log.setCheckInterval(std::chrono::milliseconds(0));
    QSignalSpy recreated(&log, &TrafficLog::fileRecreated);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 1);
    log.tunnelStarted();
    log.clientData("first");

    if (change == "remove") {
        QVERIFY(QFile::remove(m_path));
    } else if (change == "truncate") {
        QVERIFY(QFile::resize(m_path, 0));
    } else if (change == "replace") {
        const QString other = m_path + QStringLiteral(".new");
        QVERIFY(writeFile(other, "another program's text\n", 0644));
        // rename() puts another file under the name in one step, so the path is never absent, but
        // it now leads to a different file with mode 0644.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(m_path).constData()) == 0);
    } else {
        // The file stays the same one and only grows. It is closed at the end of this branch,
        // which sends the text to disk before the log looks again.
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("appended\n") > 0);
    }

    // The check interval itself must pass: the next moment checks only after it.
    if (!checkedAtEveryMoment)
        QTest::qWait(TimeLimits::standard().logFileCheck + 50);

    // What memory still holds and the next moment start the new file.
    log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 2);
    // The acceptance is held, so this is the moment that writes both entries.
    log.serverData("second");
    const QByteArray anew = accepted("localhost", 2) + serverEntry("second");
    // Neither the first entries nor the foreign text may be left: a changed file is begun again,
    // not continued.
    QCOMPARE(fileBytes(m_path), anew);
    QCOMPARE(permissions(m_path), mode_t(0600));
    // The watch and the check may both come across the same change, but it is told once.
    QCOMPARE(recreated.count(), 1);
    QCOMPARE(recreated.first().at(0).toString(), m_path);

    log.clientData("third");
    // The new file is now the log's own, so the next entry is appended and the file is not begun a
    // second time.
    QCOMPARE(fileBytes(m_path), anew + clientEntry("third"));
    QCOMPARE(recreated.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void tst_TrafficLog::removalIsNoticedBetweenMoments_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("removed") << "remove";
    QTest::newRow("moved away") << "move";
    QTest::newRow("replaced by another file") << "replace";
}

// The watch on the directory sees the file go while no moment comes: the log
// is there again at once, empty, and the user is told. The file that was moved
// away keeps what it held and gets nothing more.
void tst_TrafficLog::removalIsNoticedBetweenMoments()
{
    QFETCH(QString, change);
    TrafficLog log(m_path);
    useFixedClock(log);
    // Long enough that only the watch can notice within the test.
    log.setCheckInterval(std::chrono::hours(1));
    QSignalSpy recreated(&log, &TrafficLog::fileRecreated);
    log.tunnelStarted();
    log.clientData("first");
    const QByteArray before = UsStarted + clientEntry("first");
    QCOMPARE(fileBytes(m_path), before);

    // In the same directory, so that the renames stay within one file system.
    const QString aside = m_dir->filePath(QStringLiteral("moved.log"));
    if (change == "remove") {
        QVERIFY(QFile::remove(m_path));
    } else if (change == "move") {
        QVERIFY(QFile::rename(m_path, aside));
    } else {
        QVERIFY(writeFile(aside, "another program's text\n", 0644));
        QVERIFY(::rename(QFile::encodeName(aside).constData(), QFile::encodeName(m_path).constData()) == 0);
    }
    // Runs the event loop until the signal comes; the watch's notice needs that loop to be
    // delivered.
    QTRY_COMPARE_WITH_TIMEOUT(recreated.count(), 1, 5000);
    // An empty array, not nullopt: the file has to exist again before any moment has given it an
    // entry.
    QCOMPARE(fileBytes(m_path), QByteArray());
    QCOMPARE(permissions(m_path), mode_t(0600));

    log.serverData("second");
    QCOMPARE(fileBytes(m_path), serverEntry("second"));
    // Of the three changes, this is the one that leaves the old file under a name where it can
    // still be read.
    if (change == "move")
        QCOMPARE(fileBytes(aside), before);
    QCOMPARE(recreated.count(), 1);
}

void tst_TrafficLog::twoRunsInOneDirectoryKeepTheirOwnLogs_data()
{
    QTest::addColumn<bool>("otherRunIsAProcess");
    QTest::newRow("two logs in this process") << false;
    QTest::newRow("the first held by another process") << true;
}

// A second run that finds debug.log locked writes debug-2.log beside it, says
// so once, and neither run's file loses a line to the other, with every moment
// checking its file. A third run takes debug-3.log; once the first run has
// ended, the next one takes debug.log again.
void tst_TrafficLog::twoRunsInOneDirectoryKeepTheirOwnLogs()
{
    QFETCH(bool, otherRunIsAProcess);
    const QString secondPath = m_dir->filePath(QStringLiteral("debug-2.log"));
    const QString thirdPath = m_dir->filePath(QStringLiteral("debug-3.log"));

    // Optional so that the first run can be ended in the middle of the test, which must release
    // debug.log. It stays empty when another process holds the file.
    std::optional<TrafficLog> first;
    QProcess holder;
    QByteArray firstLog;
    if (otherRunIsAProcess) {
        // flock(1) holds debug.log locked as a run of the program would; with
        // --no-fork the lock ends with the one process that is killed.
        QVERIFY(writeFile(m_path, "held\n", 0600));
        // The sleep limits how long the lock can outlive a test that fails; the normal way out is
        // the kill further down.
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("--no-fork"), QStringLiteral("-x"), m_path, QStringLiteral("sleep"),
                      QStringLiteral("30")});
        QVERIFY2(holder.waitForStarted(5000), qPrintable(holder.errorString()));
        const QByteArray path = QFile::encodeName(m_path);
        // Started does not yet mean locked, so this polls until a lock attempt of its own is
        // refused with EWOULDBLOCK. An attempt that succeeds is undone by the close, which leaves
        // the file to the holder.
        QVERIFY(QTest::qWaitFor([&] {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0)
                ::close(fd);
            return held;
        }, 5000));
        // The second run must not cut or overwrite this text, although it was given the same path.
        firstLog = "held\n";
    } else {
        first.emplace(m_path);
        useFixedClock(*first);
        // Each moment of either run now checks its file, so a run that took the other's entries
        // for a change to its own would raise fileRecreated below.
        first->setCheckInterval(std::chrono::milliseconds(0));
        first->tunnelStarted();
        firstLog = UsStarted;
    }

    TrafficLog log(m_path);
    useFixedClock(log);
    log.setCheckInterval(std::chrono::milliseconds(0));
    QSignalSpy told(&log, &TrafficLog::writingTo);
    QSignalSpy recreated(&log, &TrafficLog::fileRecreated);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    log.tunnelStarted();
    // Asked after the first write, when the log has found debug.log taken and moved on to the next
    // name.
    QCOMPARE(log.filePath(), secondPath);
    QCOMPARE(told.count(), 1);
    QCOMPARE(told.first().at(0).toString(), secondPath);
    // The signal carries the file in use first and the file that was wanted second.
    QCOMPARE(told.first().at(1).toString(), m_path);

    QByteArray secondLog = UsStarted;
    for (int i = 0; i < 2000; ++i) {
        const QByteArray line = "line " + QByteArray::number(i);
        if (first) {
            first->serverData("first " + line);
            firstLog += serverEntry("first " + line);
        }
        log.clientData("second " + line);
        secondLog += clientEntry("second " + line);
    }
    QCOMPARE(fileBytes(m_path), firstLog);
    QCOMPARE(fileBytes(secondPath), secondLog);
    QCOMPARE(told.count(), 1);
    QCOMPARE(recreated.count(), 0);
    QCOMPARE(failed.count(), 0);

    // Keeps the real clock, as its path is what is compared and not its entries.
    TrafficLog thirdRun(m_path);
    thirdRun.tunnelStarted();
    QCOMPARE(thirdRun.filePath(), thirdPath);

    if (otherRunIsAProcess) {
        holder.kill();
        // Waits for the process to end, since its lock lasts until then and the next log would
        // otherwise find the file still taken.
        QVERIFY(holder.waitForFinished(5000));
    } else {
        first.reset();
    }
    TrafficLog next(m_path);
    useFixedClock(next);
    next.tunnelStopped();
    QCOMPARE(next.filePath(), m_path);
    // The new run begins debug.log anew, so the text of the run that ended is gone and one stop
    // entry is left.
    QCOMPARE(fileBytes(m_path), UsStopped);
    // The second run stays with debug-2.log for its lifetime and does not move when debug.log
    // becomes free.
    log.serverData("last");
    QCOMPARE(fileBytes(secondPath), secondLog + serverEntry("last"));
    QCOMPARE(recreated.count(), 0);
}

void tst_TrafficLog::dropsPastTheLimitAndMarksTheGap()
{
    const QString directory = m_dir->filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(directory));
    const QString path = QDir(directory).filePath(QStringLiteral("debug.log"));
    // This obstacle is required to work wherever the tests run, so a failure to prepare it fails
    // the test and does not skip it.
    WriteBlocker blocker(WriteBlocker::Kind::ParentIsFile, directory);
    QVERIFY(blocker.prepare().isEmpty());

    TrafficLog log(path);
    useFixedClock(log);
    log.setWaitingLimit(100);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    QSignalSpy recovered(&log, &TrafficLog::writeRecovered);
    // Blocked before the first moment, so nothing reaches disk and every entry counts against the
    // limit of 100.
    QCOMPARE(blocker.block(path), QString());

    const QByteArray thirty(30, 'a');
    log.tunnelStarted();    // 45 bytes wait
    log.clientData(thirty); // 40 more: 85 of 100
    QCOMPARE(log.waitingBytes(), 85);
    // Past the limit: dropped, and so is everything after it until the gap is
    // marked, even what would fit.
    log.serverData(thirty);
    log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 3);
    // Its 11 bytes would bring the total to 96, below the limit, but an entry has already been
    // dropped; letting this one in would hide the gap.
    log.clientData("b");
    QCOMPARE(log.waitingBytes(), 85);
    // The gap counts whole entries with prefix and line end: 40 + 56 + 11 = 107 bytes.
    const qint64 missing = serverEntry(thirty).size() + accepted("localhost", 3).size() + clientEntry("b").size();

    QCOMPARE(blocker.unblock(), QString());
    // The first moment that can write brings out the 85 waiting bytes, then the gap line where the
    // entries are missing, then its own entry.
    log.tunnelStopped();
    const QByteArray expected = UsStarted + clientEntry(thirty) + "**** DEBUG GAP: " + QByteArray::number(missing)
                                + " BYTES MISSING ****\r\n" + UsStopped;
    QCOMPARE(fileBytes(path), expected);
    log.serverData("c");
    // Once the gap is marked, entries are taken again and follow without a second mark.
    QCOMPARE(fileBytes(path), expected + serverEntry("c"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(recovered.count(), 1);
    QCOMPARE(log.waitingBytes(), 0);
}

void tst_TrafficLog::defaultFileIsBesideTheExecutable()
{
    const QString workingDirectory = QDir::currentPath();
    // Moves away from the usual working directory, so a default path built on the current
    // directory would differ from one built on the executable's.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const TrafficLog log;
    const QString path = log.filePath();
    // Put back before the comparisons, because a failed one returns at once and would leave later
    // tests in a directory that is about to be deleted.
    QVERIFY(QDir::setCurrent(workingDirectory));

    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("debug.log"));
    QCOMPARE(QFileInfo(path).absolutePath(), QCoreApplication::applicationDirPath());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("debug.log"))));
}

// Gives the tests a QCoreApplication, whose event loop delivers the watch's notices and the writer
// thread's signals, without needing a display. The moc file follows because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(tst_TrafficLog)
#include "tst_trafficlog.moc"
