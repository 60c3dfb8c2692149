// WriteQueue on a descriptor that is not a socket: a pipe that fills up takes
// its bytes in pieces, in order, and a pipe whose reader has gone is an error.
#include "Payload.h"
#include "WriteQueue.h"

#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The smallest pipe the kernel gives (one page), so that the queue overflows it many times.
constexpr int SmallPipe = 4096;
constexpr int MaxRounds = 100000;

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0)
            ::fcntl(fds[1], F_SETPIPE_SZ, SmallPipe);
    }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeReadEnd()
    {
        ::close(fds[0]);
        fds[0] = -1;
    }
    QByteArray drain() const
    {
        QByteArray got;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, n);
        return got;
    }
};

} // namespace

class tst_WriteQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fullPipeTakesEverythingInOrder_data();
    void fullPipeTakesEverythingInOrder();
    void pipeWithoutReaderFails();
    void socketTargetTakesNoPipe();
};

void tst_WriteQueue::initTestCase()
{
    // As in quorvel-relay: a reader that has gone is EPIPE, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
}

void tst_WriteQueue::fullPipeTakesEverythingInOrder_data()
{
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("chunkSize");
    QTest::newRow("many small chunks, more than one writev takes") << 500 << 37;
    QTest::newRow("chunks larger than the pipe") << 5 << 3 * SmallPipe + 123;
    QTest::newRow("one large chunk") << 1 << 1024 * 1024;
}

void tst_WriteQueue::fullPipeTakesEverythingInOrder()
{
    QFETCH(int, chunks);
    QFETCH(int, chunkSize);
    Pipe pipe;
    QVERIFY(pipe.writeEnd() >= 0);
    WriteQueue queue;
    queue.setTarget(WriteQueue::Target::AnyDescriptor);
    QByteArray expected;
    for (int i = 0; i < chunks; ++i) {
        const QByteArray chunk = Payload::pseudoRandom(chunkSize, quint32(i + 1));
        queue.append(chunk);
        expected += chunk;
    }
    QCOMPARE(queue.size(), qint64(expected.size()));

    QByteArray got;
    int blocked = 0;
    WriteQueue::Result result = WriteQueue::Result::WouldBlock;
    for (int round = 0; round < MaxRounds && result == WriteQueue::Result::WouldBlock; ++round) {
        const WriteQueue::Outcome outcome = queue.flush(pipe.writeEnd());
        result = outcome.result;
        QVERIFY2(result != WriteQueue::Result::Failed, qPrintable(QString::fromLocal8Bit(::strerror(outcome.err))));
        if (result == WriteQueue::Result::WouldBlock)
            ++blocked;
        got += pipe.drain();
        // What the pipe took has left the queue, no more and no less.
        QCOMPARE(qint64(got.size()) + queue.size(), qint64(expected.size()));
    }
    QCOMPARE(result, WriteQueue::Result::Drained);
    QVERIFY(queue.isEmpty());
    QVERIFY2(blocked > 0, "the pipe never filled up: nothing was written in pieces");
    QCOMPARE(Payload::firstDifference(got, expected), qsizetype(-1));
    QCOMPARE(got.size(), expected.size());
}

void tst_WriteQueue::pipeWithoutReaderFails()
{
    Pipe pipe;
    QVERIFY(pipe.writeEnd() >= 0);
    pipe.closeReadEnd();
    WriteQueue queue;
    queue.setTarget(WriteQueue::Target::AnyDescriptor);
    queue.append(QByteArrayLiteral("nobody reads this"));
    const WriteQueue::Outcome outcome = queue.flush(pipe.writeEnd());
    QCOMPARE(outcome.result, WriteQueue::Result::Failed);
    QCOMPARE(outcome.err, EPIPE);
}

// A queue is for a socket unless told otherwise: sendmsg() there, which a pipe refuses.
void tst_WriteQueue::socketTargetTakesNoPipe()
{
    Pipe pipe;
    QVERIFY(pipe.writeEnd() >= 0);
    WriteQueue queue;
    queue.append(QByteArrayLiteral("for a socket"));
    const WriteQueue::Outcome outcome = queue.flush(pipe.writeEnd());
    QCOMPARE(outcome.result, WriteQueue::Result::Failed);
    QCOMPARE(outcome.err, ENOTSOCK);
    QCOMPARE(queue.size(), qint64(12));
    QCOMPARE(pipe.drain(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_WriteQueue)
#include "tst_writequeue.moc"
