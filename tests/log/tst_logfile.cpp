#include "LogFile.h"
#include "LogSpace.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// A block that shows where in the log it is: a misplaced or doubled one shows.
QByteArray block(int index, qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + index * 7 + i / 509) & 0xff);
    return bytes;
}

bool appendAll(LogFile &file, const QByteArray &bytes)
{
    const QByteArrayView parts[] = {"SERVER> ", bytes, "\r\n"};
    const LogFile::Outcome outcome = file.append(parts);
    return outcome.failure.isEmpty() && outcome.written == bytes.size() + 10;
}

// The old file: real blocks, not a sparse file, which would be cut at once.
bool writeOldLog(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray old(1024 * 1024, 'o');
    for (qint64 left = size; left > 0; left -= old.size())
        if (file.write(old.constData(), qMin<qint64>(left, old.size())) <= 0)
            return false;
    return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
}

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oldLongLogIsEmptiedBehindTheWriter_data();
    void oldLongLogIsEmptiedBehindTheWriter();
    void closedFileHoldsOnlyWhatWasWritten();
    void refusedReserveIsNoWriteFailure();
};

// An earlier run's log far longer than one cut step: the new run writes from
// the front at once, the old tail goes in steps behind it, and the file, still
// the same inode, ends up holding this run's log alone, whether the run goes
// on writing meanwhile or ends first.
void TestLogFile::oldLongLogIsEmptiedBehindTheWriter_data()
{
    QTest::addColumn<int>("blocksWhileCutting");
    QTest::addColumn<bool>("closeEarly");
    QTest::newRow("one entry, then waits") << 1 << false;
    QTest::newRow("writes on while the tail goes") << 40 << false;
    QTest::newRow("closed before the cut is done") << 3 << true;
}

void TestLogFile::oldLongLogIsEmptiedBehindTheWriter()
{
    QFETCH(int, blocksWhileCutting);
    QFETCH(bool, closeEarly);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("debug.log"));
    const qint64 oldSize = 12 * LogSpace::CutStep + 12345;
    QVERIFY(writeOldLog(path, oldSize));
    const ino_t inode = statOf(path).st_ino;

    auto file = std::make_unique<LogFile>(path);
    file->setCheckInterval(std::chrono::milliseconds(0));
    QByteArray expected;
    for (int i = 0; i < blocksWhileCutting; ++i) {
        const QByteArray bytes = block(i, 100 * 1024 + i);
        QVERIFY(appendAll(*file, bytes));
        expected += "SERVER> " + bytes + "\r\n";
    }
    if (closeEarly)
        file.reset();
    else
        QTRY_COMPARE_WITH_TIMEOUT(qint64(statOf(path).st_size), qint64(expected.size()), 20000);

    const struct stat st = statOf(path);
    QCOMPARE(st.st_ino, inode);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QVERIFY(reader.readAll() == expected);
    if (file) {
        // The file is the run's own again: later entries follow on.
        QVERIFY(appendAll(*file, "after"));
        file.reset();
        reader.seek(0);
        QVERIFY(reader.readAll() == expected + "SERVER> after\r\n");
    }
}

// Blocks reserved ahead of the write position are given back when the log
// closes: the size is what was written and the blocks are not far beyond.
void TestLogFile::closedFileHoldsOnlyWhatWasWritten()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("debug.log"));
    auto file = std::make_unique<LogFile>(path);
    qint64 written = 0;
    int index = 0;
    while (written < 2 * LogSpace::WritebackWindow) {
        const QByteArray bytes = block(index++, 1024 * 1024);
        QVERIFY(appendAll(*file, bytes));
        written += bytes.size() + 10;
    }
    // The reserve is asked for behind the writer's back; a file system that
    // refuses it (tmpfs without room, one without fallocate) has none.
    const auto allocated = [&] { return qint64(statOf(path).st_blocks) * 512; };
    if (!QTest::qWaitFor([&] { return allocated() > written + LogSpace::ReserveStep / 2; }, 5000))
        qInfo("no blocks reserved ahead here (%lld allocated for %lld written)", allocated(), written);
    QCOMPARE(qint64(statOf(path).st_size), written);

    file.reset();
    QCOMPARE(qint64(statOf(path).st_size), written);
    QVERIFY2(allocated() <= written + 1024 * 1024,
             qPrintable(QStringLiteral("%1 bytes allocated for %2 written").arg(allocated()).arg(written)));
}

// A tmpfs with room for the log but not for the reserve ahead of it: the
// reserve is refused, and every write still reaches the file whole.
void TestLogFile::refusedReserveIsNoWriteFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    // Only this test's thread (and the threads it starts) sees the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP("needs a private mount namespace (CAP_SYS_ADMIN)");
    const qint64 room = 3 * LogSpace::WritebackWindow;
    const QByteArray options = "size=" + QByteArray::number(room) + ",mode=0700";
    QVERIFY(::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0);
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });

    const QString path = dir.filePath(QStringLiteral("debug.log"));
    auto file = std::make_unique<LogFile>(path);
    QByteArray expected;
    for (int i = 0; expected.size() < 2 * LogSpace::WritebackWindow; ++i) {
        const QByteArray bytes = block(i, 512 * 1024);
        QVERIFY2(appendAll(*file, bytes), qPrintable(QStringLiteral("append %1 failed").arg(i)));
        expected += "SERVER> " + bytes + "\r\n";
        // Gives the log's thread the chance to ask for its reserve in between.
        if (i % 8 == 0)
            QTest::qWait(5);
    }
    file.reset();
    QCOMPARE(qint64(statOf(path).st_size), qint64(expected.size()));
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QVERIFY(reader.readAll() == expected);
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
