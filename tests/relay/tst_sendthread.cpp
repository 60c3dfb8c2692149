/*
 * Runs SendThread and WriteQueue together over a real, non-blocking Unix socket pair. Each test
 * appends bytes to a queue, hands the queue and one end's descriptor to start(), and blocks in
 * wait() until the outcome is there; the queue is not touched in between. What happens at the
 * other end decides the outcome: room for all bytes gives Drained, a peer that does not read gives
 * WouldBlock, and a closed peer gives Failed.
 */
#include "SendThread.h"
#include "WriteQueue.h"

#include <QTest>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_METATYPE(WriteQueue::Result)

class TestSendThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void jobsArriveWholeAndInOrder();
    void outcomeOfAJob_data();
    void outcomeOfAJob();
};

namespace {

// Owns both ends. When socketpair() fails they stay -1, which is why the tests check fds[0] before
// use.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// Multiplying by 13 alone would repeat every 256 bytes; i / 253 shifts the pattern along, and job
// * 101 sets jobs apart, so lost or swapped blocks show.
QByteArray pattern(int job, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + job * 101 + i / 253) & 0xff);
    return bytes;
}

} // namespace

// Job after job, each told as ended before its outcome is given, the bytes of
// every job reach the peer whole and in the order the jobs were started.
void TestSendThread::jobsArriveWholeAndInOrder()
{
    SocketPair pair;
    QVERIFY(pair.fds[0] >= 0);
    std::atomic<int> ended{0};
    SendThread sender([&ended] { ended.fetch_add(1); });
    WriteQueue queue;
    QByteArray sent;
    QByteArray received;
    char buffer[65536];
    for (int job = 0; job < 300; ++job) {
        const QByteArray chunk = pattern(job, 1000 + 37 * job);
        queue.append(chunk);
        sent += chunk;
        sender.start(&queue, pair.fds[0]);
        const SendThread::Outcome outcome = sender.wait();
        // Exact without any sleeping: the callback has run by the time wait() returns.
        QCOMPARE(ended.load(), job + 1);
        QCOMPARE(outcome.result, WriteQueue::Result::Drained);
        QVERIFY(queue.isEmpty());
        // The non-blocking read fails once the socket is empty, which ends the loop and leaves
        // full room for the next job.
        for (ssize_t n; (n = ::read(pair.fds[1], buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
    }
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

// What the job could not write stays queued (WouldBlock), and a failed write
// comes back with its errno.
void TestSendThread::outcomeOfAJob_data()
{
    QTest::addColumn<bool>("peerGone");
    QTest::addColumn<WriteQueue::Result>("result");
    QTest::addColumn<int>("err");
    QTest::newRow("peer does not read") << false << WriteQueue::Result::WouldBlock << 0;
    QTest::newRow("peer has gone") << true << WriteQueue::Result::Failed << int(EPIPE);
}

void TestSendThread::outcomeOfAJob()
{
    QFETCH(bool, peerGone);
    QFETCH(WriteQueue::Result, result);
    QFETCH(int, err);
    SocketPair pair;
    QVERIFY(pair.fds[0] >= 0);
    if (peerGone) {
        ::close(pair.fds[1]);
        // Keeps the destructor from closing the same number again.
        pair.fds[1] = -1;
    }
    SendThread sender([] {});
    WriteQueue queue;
    // 16 MiB is far beyond what the socket buffers take unread, so part of it has to stay queued.
    const QByteArray big = pattern(1, 16 * 1024 * 1024);
    queue.append(big);
    sender.start(&queue, pair.fds[0]);
    const SendThread::Outcome outcome = sender.wait();
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.err, err);
    if (!peerGone)
        QVERIFY(queue.size() > 0 && queue.size() < big.size());
}

QTEST_GUILESS_MAIN(TestSendThread)
#include "tst_sendthread.moc"
