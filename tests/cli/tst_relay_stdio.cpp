// quorvel-relay --stdio with pipes for standard input and output, as ssh's
// ProxyCommand runs it: only the destination's bytes on stdout, early input
// held for right after the request, half-close, and every failure told on
// stderr with status 1.
#include "DestinationServer.h"
#include "Ipv6CannedProxy.h"
#include "LogEntries.h"
#include "LoopbackListener.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "RelayCommand.h"
#include "SessionHarness.h"
#include "SteadyWait.h"
#include "TinyproxyFixture.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int Wait = 10000;
// A failure is told within this long.
constexpr int FailureLimit = 1000;
// A sender whose queue has not moved for this long is held back.
constexpr int StalledFor = 500;

QStringList stdioArguments(quint16 proxyPort, const QString &to)
{
    return {QStringLiteral("--stdio"), QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(proxyPort),
            QStringLiteral("--to"), to};
}

QString loopbackTo(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Starts the command logging into logPath through the proxy to an echoing
// destination and sees one line come back. Empty on success, else why not.
QString startEchoing(RelayCommand &relay, quint16 proxyPort, quint16 destinationPort, const QString &logPath)
{
    QString why;
    if (!relay.start(stdioArguments(proxyPort, loopbackTo(destinationPort)) << QStringLiteral("--log") << logPath, &why))
        return why;
    relay.process().write("ping\n");
    if (!QTest::qWaitFor([&] { return relay.stdOut() == "ping\n"; }, Wait))
        return QStringLiteral("no echo: ") + QString::fromLatin1(relay.stdOut().toPercentEncoding());
    return {};
}

} // namespace

class tst_RelayStdio : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void echoThroughTinyproxy();
    void earlyInputFollowsTheRequest();
    void destinationBytesInTheAnswersChunk();
    void proxySideEndsFirst();
    void ipv6LiteralsInBrackets();
    void filesForInputAndOutput_data();
    void unreadOutputHoldsTheDestinationBack();
    void destinationNotReadingHoldsInputBack();
    void filesForInputAndOutput();
    void failuresAreTold_data();
    void failuresAreTold();
    void silentProxyTimesOut();
    void stopSignalEndsAtOnce();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void logPathShownEscaped();

private:
    TinyproxyFixture m_tinyproxy;
};

void tst_RelayStdio::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
}

// Through tinyproxy: stdout has the destination's bytes alone, no greeting
// and no proxy answer; end of input ends the tunnel with status 0. The log
// holds the same moments as the window's.
void tst_RelayStdio::echoThroughTinyproxy()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(m_tinyproxy.port(), loopbackTo(destination.port()))
                             << QStringLiteral("--log") << logPath,
                         &why),
             qPrintable(why));
    const QByteArray data = Payload::allByteValues() + Payload::pseudoRandom(3 * 1024 * 1024, 7);
    relay.process().write(data);
    QTRY_VERIFY_WITH_TIMEOUT(relay.stdOut().size() >= data.size(), Wait);
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdErr(), QByteArray());
    QCOMPARE(Payload::firstDifference(relay.stdOut(), data), qsizetype(-1));

    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.entries.value(0).kind, LogEntry::Kind::Started);
    QCOMPARE(log.entries.last().kind, LogEntry::Kind::Stopped);
    QCOMPARE(log.joined(LogEntry::Kind::Client), data);
    const QByteArray server = log.joined(LogEntry::Kind::Server);
    QVERIFY(server.startsWith("HTTP/1.0 200 Connection established\r\n"));
    QVERIFY(server.endsWith(data));
}

// What ssh writes at once (its version line) waits for the proxy connection
// and goes out right after the CONNECT request, which is the window's byte for
// byte. End of input is passed on (half-close) and the reply still comes.
void tst_RelayStdio::earlyInputFollowsTheRequest()
{
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, QByteArrayLiteral("SSH-2.0-far\r\n"));
    StandInScript script;
    script.answerDelay = 300;
    ProxyStandIn proxy(script);
    QVERIFY(proxy.holdConnections());
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxy.port(), loopbackTo(destination.port())), &why), qPrintable(why));
    const QByteArray early = QByteArrayLiteral("SSH-2.0-near\r\n");
    relay.process().write(early);
    // Time for the relay to read them while the proxy connection is held back
    // (its reading cannot be seen from here); the proxy must not see it meanwhile.
    QTest::qWait(300);
    QCOMPARE(proxy.connectionCount(), 0);
    proxy.releaseConnections();
    QTRY_COMPARE_WITH_TIMEOUT(proxy.connectionCount(), 1, Wait);
    const QByteArray request = SessionHarness::connectRequest("127.0.0.1", destination.port());
    QTRY_COMPARE_WITH_TIMEOUT(proxy.received(0), request + early, Wait);
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdOut(), QByteArray("SSH-2.0-far\r\n"));
    QCOMPARE(destination.received(0), early);
}

// A proxy may send the destination's first bytes in the same segment as its answer.
void tst_RelayStdio::destinationBytesInTheAnswersChunk()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = QByteArrayLiteral("HTTP/1.1 200 OK\r\nVia: stand-in\r\n\r\nSSH-2.0-x\r\n");
    ProxyStandIn proxy(script);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxy.port(), loopbackTo(22)), &why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut(), QByteArray("SSH-2.0-x\r\n"), Wait);
    // The proxy side has ended: the relay waits for the end of its input.
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdOut(), QByteArray("SSH-2.0-x\r\n"));
}

// The proxy side ends its sending first and keeps reading: standard output
// gets the reply and its end, and what standard input still brings reaches
// the proxy whole; the end of input then ends the run with status 0.
void tst_RelayStdio::proxySideEndsFirst()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    const QByteArray reply = Payload::pseudoRandom(1000, 8);
    script.answer = QByteArrayLiteral("HTTP/1.0 200 OK\r\n\r\n") + reply;
    script.halfCloseAfterAnswer = true;
    ProxyStandIn proxy(script);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxy.port(), loopbackTo(22)), &why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut(), reply, Wait);
    const QByteArray upload = Payload::pseudoRandom(8 * 1024 * 1024, 9);
    relay.process().write(upload);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.received(0).size(), proxy.request(0).size() + upload.size(), 3 * Wait);
    QCOMPARE(Payload::firstDifference(proxy.received(0).mid(proxy.request(0).size()), upload), qsizetype(-1));
    QVERIFY(relay.isRunning());
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdErr(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(proxy.clientEnded(0), Wait);
}

// An IPv6 proxy is reached at the address in brackets; an IPv6 destination
// goes into the request in brackets.
void tst_RelayStdio::ipv6LiteralsInBrackets()
{
    Ipv6CannedProxy proxy(QByteArrayLiteral("HTTP/1.0 200 OK\r\n\r\nhello"));
    if (!proxy.isListening())
        QSKIP("no IPv6 loopback here");
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start({QStringLiteral("--stdio"), QStringLiteral("--proxy"), QStringLiteral("[::1]:%1").arg(proxy.port()),
                          QStringLiteral("--to"), QStringLiteral("[::1]:22")},
                         &why),
             qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut(), QByteArray("hello"), Wait);
    QCOMPARE(proxy.received(0), QByteArray("CONNECT [::1]:22 HTTP/1.0\r\n\r\n"));
    relay.process().closeWriteChannel();
    relay.kill();
}

void tst_RelayStdio::filesForInputAndOutput_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("a file") << Payload::pseudoRandom(2 * 1024 * 1024, 3);
    QTest::newRow("/dev/null") << QByteArray();
}

// Standard input and output need not be pipes: a file is read to its end, the
// end passed on, and the reply written into the output file.
void tst_RelayStdio::filesForInputAndOutput()
{
    QFETCH(QByteArray, request);
    const QByteArray reply = Payload::pseudoRandom(5 * 1024 * 1024, 4);
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, reply);
    ProxyStandIn proxy;
    QTemporaryDir dir;
    QString inputPath = QProcess::nullDevice();
    if (!request.isEmpty()) {
        inputPath = dir.filePath(QStringLiteral("in"));
        QFile in(inputPath);
        QVERIFY(in.open(QIODevice::WriteOnly) && in.write(request) == request.size());
    }
    const QString outputPath = dir.filePath(QStringLiteral("out"));
    RelayCommand relay;
    relay.process().setStandardInputFile(inputPath);
    relay.process().setStandardOutputFile(outputPath);
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxy.port(), loopbackTo(destination.port())), &why), qPrintable(why));
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdErr(), QByteArray());
    QCOMPARE(Payload::firstDifference(Payload::fileContent(outputPath), reply), qsizetype(-1));
    QCOMPARE(destination.received(0), request);
}

// Memory stays bounded when stdout is not read: the relay stops reading the
// proxy, and TCP holds the destination back, which then still has most of
// its data queued. Read at last, everything arrives, in order.
void tst_RelayStdio::unreadOutputHoldsTheDestinationBack()
{
    const QByteArray payload = Payload::pseudoRandom(64 * 1024 * 1024, 5);
    DestinationServer destination(DestinationServer::Mode::Record, payload);
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    // Opened first, so that the relay's open for writing does not wait for a reader.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    RelayCommand relay;
    relay.process().setStandardOutputFile(QFile::decodeName(fifo));
    QString why;
    QVERIFY2(relay.start(stdioArguments(m_tinyproxy.port(), loopbackTo(destination.port())), &why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(destination.connectionCount(), 1, Wait);
    // Until the destination's sending stands still: held back all the way.
    QVERIFY2(SteadyWait::until([&] { return destination.connection(0)->bytesToWrite(); }, StalledFor, Wait),
             "the destination was never held back");
    QVERIFY(relay.isRunning());
    // Kernel buffers and the relay's own queue hold far less than this.
    QVERIFY2(destination.connection(0)->bytesToWrite() > 16 * 1024 * 1024,
             qPrintable(QStringLiteral("the destination has only %1 bytes left to send")
                            .arg(destination.connection(0)->bytesToWrite())));

    QByteArray got;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    const bool complete = QTest::qWaitFor(
        [&] {
            for (ssize_t n; (n = ::read(reader, block.data(), size_t(block.size()))) > 0;)
                got.append(block.constData(), n);
            return got.size() >= payload.size();
        },
        Wait);
    QVERIFY2(complete, qPrintable(QStringLiteral("%1 bytes arrived").arg(got.size())));
    QCOMPARE(Payload::firstDifference(got, payload), qsizetype(-1));
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
}

// The other way round: while the destination reads nothing, the relay stops
// reading stdin, so the writer is held back; nothing is lost once it reads.
void tst_RelayStdio::destinationNotReadingHoldsInputBack()
{
    const QByteArray payload = Payload::pseudoRandom(64 * 1024 * 1024, 6);
    DestinationServer destination(DestinationServer::Mode::Record);
    connect(&destination, &DestinationServer::accepted, this,
            [&destination] { destination.connection(destination.connectionCount() - 1)->setReadingPaused(true); });
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(m_tinyproxy.port(), loopbackTo(destination.port())), &why), qPrintable(why));
    relay.process().write(payload);
    QTRY_COMPARE_WITH_TIMEOUT(destination.connectionCount(), 1, Wait);
    // Until the writer stands still: the relay reads no more of its input.
    QVERIFY2(SteadyWait::until([&] { return relay.process().bytesToWrite(); }, StalledFor, Wait),
             "the writer was never held back");
    // Kernel buffers and the relay's own queue hold far less than this.
    QVERIFY2(relay.process().bytesToWrite() > 16 * 1024 * 1024,
             qPrintable(QStringLiteral("only %1 bytes wait for the relay").arg(relay.process().bytesToWrite())));
    destination.connection(0)->setReadingPaused(false);
    QTRY_VERIFY_WITH_TIMEOUT(destination.received(0).size() >= payload.size(), Wait);
    QCOMPARE(Payload::firstDifference(destination.received(0), payload), qsizetype(-1));
    relay.process().closeWriteChannel();
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 0);
}

void tst_RelayStdio::failuresAreTold_data()
{
    QTest::addColumn<QString>("proxyKind");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("message");

    // tinyproxy's filter refuses every host but loopback before it connects anywhere.
    QTest::newRow("tinyproxy refuses the CONNECT") << "tinyproxy" << QByteArray()
                                                   << QByteArray("quorvel-relay: proxy answered \"HTTP/1.0 403 Filtered\"\n");
    QTest::newRow("nothing listens on the proxy port") << "none" << QByteArray()
                                                       << QByteArray("quorvel-relay: proxy 127.0.0.1:%1: Connection refused\n");
    // The command answers a 407 when it can; these it cannot.
    QTest::newRow("authentication wanted, no way named")
        << "stand-in" << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!")
        << QByteArray("quorvel-relay: proxy 127.0.0.1:%1 answered \"HTTP/1.1 407 Proxy Authentication Required\""
                      " without naming a way to authenticate (no Proxy-Authenticate)\n");
    QTest::newRow("authentication wanted, NTLM only, no credentials")
        << "stand-in"
        << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                      "Content-Length: 5\r\n\r\nnope!")
        << QByteArray("quorvel-relay: proxy 127.0.0.1:%1 asks for authentication (NTLM): give --proxy-auth-file FILE,"
                      " user:password@ in https_proxy, or a Kerberos ticket (kinit)\n");
    QTest::newRow("not a proxy") << "stand-in" << QByteArray("SSH-2.0-OpenSSH_9.2\r\n")
                                 << QByteArray("quorvel-relay: proxy's answer is not HTTP: \"SSH-2.0-OpenSSH_9.2\"\n");
    QTest::newRow("closed without answering") << "stand-in" << QByteArray()
                                              << QByteArray("quorvel-relay: proxy closed the connection without answering\n");
    QTest::newRow("closed in the middle of the answer")
        << "stand-in" << QByteArray("HTTP/1.0 200 Conn")
        << QByteArray("quorvel-relay: proxy closed the connection in the middle of its answer \"HTTP/1.0 200 Conn\"\n");
}

// Each failure is one line on stderr, at once, status 1, nothing on stdout.
void tst_RelayStdio::failuresAreTold()
{
    QFETCH(QString, proxyKind);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, message);
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = answer;
    ProxyStandIn standIn(script);
    quint16 proxyPort = standIn.port();
    QString to = loopbackTo(22);
    if (proxyKind == QLatin1String("tinyproxy")) {
        proxyPort = m_tinyproxy.port();
        to = QStringLiteral("192.0.2.1:22");
    } else if (proxyKind == QLatin1String("none")) {
        proxyPort = LoopbackListener::unusedPort();
    }
    message.replace("%1", QByteArray::number(proxyPort));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxyPort, to), &why), qPrintable(why));
    QElapsedTimer clock;
    clock.start();
    relay.process().write("SSH-2.0-near\r\n");
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    const qint64 took = clock.elapsed();
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(relay.stdErr(), message);
    QCOMPARE(relay.stdOut(), QByteArray());
    QVERIFY2(took < FailureLimit, qPrintable(QStringLiteral("told after %1 ms").arg(took)));
}

// A proxy that takes the request and never answers is given up on after --connect-timeout.
void tst_RelayStdio::silentProxyTimesOut()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = {};
    script.closeAfterAnswer = false;
    ProxyStandIn proxy(script);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(stdioArguments(proxy.port(), loopbackTo(22)) << QStringLiteral("--connect-timeout")
                                                                          << QStringLiteral("0.5"),
                         &why),
             qPrintable(why));
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(relay.stdErr(), QByteArray("quorvel-relay: proxy 127.0.0.1:%1: no answer within 0.5 s\n")
                                 .replace("%1", QByteArray::number(proxy.port())));
    QCOMPARE(proxy.request(0), SessionHarness::connectRequest("127.0.0.1", 22));
}

// SIGTERM in the middle of a tunnel ends it at once, with the log complete
// up to the last moment and the tunnel reset rather than ended as if complete.
void tst_RelayStdio::stopSignalEndsAtOnce()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    const QString why = startEchoing(relay, m_tinyproxy.port(), destination.port(), logPath);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(FailureLimit));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(relay.stdErr(), QByteArray());
    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.joined(LogEntry::Kind::Client), QByteArray("ping\n"));
    QVERIFY(log.joined(LogEntry::Kind::Server).endsWith("ping\n"));
}

void tst_RelayStdio::closedStandardDescriptors_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::addColumn<QByteArray>("message");
    const QByteArray begin = "quorvel-relay: --stdio needs an open standard input and output, but standard ";
    QTest::newRow("input") << QList<int>{STDIN_FILENO} << begin + "input is closed\n";
    QTest::newRow("output") << QList<int>{STDOUT_FILENO} << begin + "output is closed\n";
    QTest::newRow("input and output") << QList<int>{STDIN_FILENO, STDOUT_FILENO} << begin + "input and output are closed\n";
    // The message is lost then, the status is not.
    QTest::newRow("output and error") << QList<int>{STDOUT_FILENO, STDERR_FILENO} << QByteArray();
    // Only messages are lost: the tunnel runs.
    QTest::newRow("error") << QList<int>{STDERR_FILENO} << QByteArray();
}

// The tunnel's ends closed by whoever started the command: a usage error
// before any connection, not bytes relayed to or from nowhere with status 0.
// A closed standard error is opened on /dev/null, so no socket takes it.
void tst_RelayStdio::closedStandardDescriptors()
{
    QFETCH(QList<int>, closed);
    QFETCH(QByteArray, message);
    DestinationServer destination(DestinationServer::Mode::Echo);
    LoopbackListener proxy;
    int proxyConnections = 0;
    connect(&proxy, &LoopbackListener::accepted, this, [&proxyConnections] { ++proxyConnections; });
    const bool tunnel = closed == QList<int>{STDERR_FILENO};
    RelayCommand relay;
    relay.process().setChildProcessModifier([closed] {
        for (const int fd : closed)
            ::close(fd);
    });
    QString why;
    QVERIFY2(relay.start(stdioArguments(tunnel ? m_tinyproxy.port() : proxy.port(), loopbackTo(destination.port())), &why),
             qPrintable(why));
    if (tunnel) {
        relay.process().write("ping\n");
        QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut(), QByteArray("ping\n"), Wait);
        relay.process().closeWriteChannel();
    }
    QVERIFY(relay.waitForExit(Wait));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), tunnel ? 0 : 2);
    if (tunnel) {
        QCOMPARE(relay.stdErr(), QByteArray());
        return;
    }
    if (!message.isEmpty()) {
        QVERIFY2(relay.stdErr().startsWith(message), relay.stdErr().constData());
        QVERIFY2(relay.stdErr().contains("\nUsage: quorvel-relay "), relay.stdErr().constData());
    }
    // A time in which no late connection may come.
    QTest::qWait(100);
    QCOMPARE(proxyConnections, 0);
    QCOMPARE(destination.connectionCount(), 0);
}

// The --log argument in the messages of a log that cannot be written, the
// command's own and the log's warning alike: escaped, never raw to a terminal.
void tst_RelayStdio::logPathShownEscaped()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("missing\x1b[31m/relay.log"));
    RelayCommand relay;
    const QString why = startEchoing(relay, m_tinyproxy.port(), destination.port(), logPath);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    relay.process().closeWriteChannel();
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 0);
    const QByteArray err = relay.stdErr();
    QVERIFY2(err.contains("quorvel-relay: cannot write the log " + dir.path().toUtf8() + "/missing\\x1b[31m/relay.log: "),
             err.constData());
    QVERIFY2(err.contains("Traffic log: cannot write \"" + dir.path().toUtf8() + "/missing\\x1b[31m/relay.log\""),
             err.constData());
    for (const char c : err)
        QVERIFY2((uchar(c) >= 0x20 && c != 0x7f) || c == '\n', err.toPercentEncoding().constData());
}

QTEST_GUILESS_MAIN(tst_RelayStdio)
#include "tst_relay_stdio.moc"
