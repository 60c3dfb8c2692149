// The edges of a connection's life, on loopback: where a connection fails,
// gives up or closes while the other side is slow. Every byte that arrived
// before a failure reaches the client before the failure is reported; a reply
// that has to be cut ends with a reset, never with an end of stream that looks
// complete; and listening again is in place before the old client sees its end.
#include "CannedRelay.h"
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "RelayProcess.h"
#include "ScriptedProxyTunnel.h"
#include "SessionHarness.h"
#include "SteadyWait.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

constexpr int Wait = 10000;
const QByteArray Established = QByteArrayLiteral("HTTP/1.0 200 Connection established\r\n\r\n");
// A reset of the proxy connection as the client is told of it.
const QRegularExpression ResetReport(QStringLiteral("^Qu/1\\.5 Error 10054/[^\\r\\n]+\\r\\n$"));

// Rounds of the reset that comes in the same wake-up as client bytes: which of
// the two the event loop hands on first is up to it, so one round proves little.
constexpr int SameWakeUpRounds = 20;
// How long the proxy's kernel may take to see its last bytes acknowledged.
constexpr int AcknowledgeLimit = 2000;
// A proxy whose writes have not moved for this long is held back by the relay.
constexpr int StalledFor = 500;
// Longer than the relay's look for a reset while reading is paused.
constexpr int NoticeWait = 1500;

constexpr int HalfCloseTimeout = 1000;
constexpr int ReconnectTries = 300;

QByteArray show(const QByteArray &bytes)
{
    return bytes.size() > 200 ? bytes.right(200).toPercentEncoding() : bytes.toPercentEncoding();
}

// The client has got an error report after the head.
bool hasReport(const LoopbackSocket &client, qsizetype headSize)
{
    const QByteArray &got = client.received();
    return got.endsWith("\r\n") && got.lastIndexOf("Qu/1.5 Error") >= headSize;
}

// Busy-waits, without letting the event loop run, until the peer's kernel has
// acknowledged everything handed to this socket's kernel.
bool waitAcknowledged(const LoopbackSocket &socket)
{
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0 || socket.unacknowledged() > 0) {
        if (clock.elapsed() > AcknowledgeLimit)
            return false;
        ::usleep(200);
    }
    return true;
}

// A script that loops over a tunnel: reads until the end of stream and
// connects again the moment it sees it, on a thread of its own with blocking
// calls, so that nothing stands between the end and the next connect. Counts
// the tunnels whose first connect was refused. Every call is bounded in time.
class Reconnector {
public:
    static constexpr int ReadLimit = 5000;
    static constexpr int RunLimit = 60 * 1000;

    Reconnector(quint16 port, int tries) : m_port(port), m_tries(tries) {}
    ~Reconnector()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    bool done() const { return m_done; }
    int served() const { return m_served; }
    int refused() const { return m_refused; }
    QString problem() const
    {
        const std::lock_guard lock(m_mutex);
        return m_problem;
    }

private:
    void run()
    {
        QElapsedTimer clock;
        clock.start();
        int previous = -1;
        bool refusedThisTunnel = false;
        while (m_served < m_tries && clock.elapsed() < RunLimit) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in addr = LoopbackListener::loopbackAddress(m_port);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
                const int err = errno;
                ::close(fd);
                if (err != ECONNREFUSED) {
                    setProblem(QStringLiteral("connect: ") + QString::fromLocal8Bit(strerror(err)));
                    break;
                }
                if (!std::exchange(refusedThisTunnel, true))
                    ++m_refused;
                ::usleep(1000);
                continue;
            }
            // The last client goes only once the next one is connected.
            if (previous >= 0)
                ::close(previous);
            previous = fd;
            const QByteArray got = readToEnd(fd);
            if (got != SessionHarness::greeting() + Established) {
                setProblem(QStringLiteral("tunnel %1 got: ").arg(m_served) + QString::fromLatin1(show(got)));
                break;
            }
            ++m_served;
            refusedThisTunnel = false;
        }
        if (previous >= 0)
            ::close(previous);
        if (m_served < m_tries && problem().isEmpty())
            setProblem(QStringLiteral("only %1 tunnels in the time allowed").arg(int(m_served)));
        m_done = true;
    }

    QByteArray readToEnd(int fd)
    {
        QByteArray got;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ReadLimit) != 1)
                return got + "[no end of stream]";
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return got;
            if (n < 0)
                return got + "[" + strerror(errno) + "]";
            got.append(buffer, n);
        }
    }

    void setProblem(const QString &text)
    {
        const std::lock_guard lock(m_mutex);
        m_problem = text;
    }

    const quint16 m_port;
    const int m_tries;
    std::atomic<int> m_served = 0;
    std::atomic<int> m_refused = 0;
    std::atomic<bool> m_done = false;
    mutable std::mutex m_mutex;
    QString m_problem;
    std::thread m_thread;
};

} // namespace

class tst_FaultEdges : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void proxyResetInTheWakeUpOfClientBytes();
    void proxyResetWhileReadingIsPaused();
    void halfClosedClientReadingSlowly_data();
    void halfClosedClientReadingSlowly();
    void reconnectAtEndOfStreamIsServed();
};

// The proxy sends 100,000 bytes, then 3,005 more, which its kernel sees
// acknowledged, and resets; 2 KiB from the client arrive at the same moment.
// The relay's write of those to the proxy fails before it has read the 3,005
// bytes: they are still handed on, then the reset is reported.
void tst_FaultEdges::proxyResetInTheWakeUpOfClientBytes()
{
    for (int round = 1; round <= SameWakeUpRounds; ++round) {
        ScriptedProxyTunnel t;
        QCOMPARE(t.bringUp(), QString());
        const QByteArray first = Payload::pseudoRandom(100000, quint32(round));
        const QByteArray last = Payload::pseudoRandom(3005, quint32(1000 + round));
        t.proxySide->write(first);
        QTRY_COMPARE_WITH_TIMEOUT(t.client->received().size(), t.head.size() + first.size(), Wait);

        // From here until the reset the event loop does not run: the relay
        // wakes up to all of it at once.
        t.proxySide->write(last);
        t.client->write(QByteArray(2048, 'c'));
        QVERIFY(waitAcknowledged(*t.proxySide));
        t.proxySide->resetNow();

        const QByteArray expected = t.head + first + last;
        QTRY_VERIFY_WITH_TIMEOUT(hasReport(*t.client, t.head.size()), Wait);
        const QByteArray got = t.client->received();
        QVERIFY2(got.size() > expected.size() && got.startsWith(expected),
                 qPrintable(QStringLiteral("round %1: the client got %2 of %3 proxy bytes before the report")
                                .arg(round)
                                .arg(got.lastIndexOf("Qu/1.5 Error") - t.head.size())
                                .arg(first.size() + last.size())));
        const QByteArray report = got.mid(expected.size());
        QVERIFY2(ResetReport.match(QString::fromLatin1(report)).hasMatch(), report.constData());
        QVERIFY(t.client->isConnected());
    }
}

// The client reads nothing, so the relay stops reading the proxy; the proxy
// goes on sending until its kernel is held back too, then resets. Whatever
// the relay's kernel acknowledged before the reset reaches the client once it
// reads again, followed by the report.
void tst_FaultEdges::proxyResetWhileReadingIsPaused()
{
    ScriptedProxyTunnel t;
    QCOMPARE(t.bringUp(64 * 1024), QString());
    t.client->setReadingPaused(true);
    const QByteArray data = Payload::pseudoRandom(24 * 1024 * 1024, 77);
    // The stand-in's answer went out through the same socket.
    const qint64 answered = t.proxySide->bytesWritten();
    t.proxySide->write(data);

    // Until the proxy's writes stand still: the relay reads no more.
    QVERIFY2(SteadyWait::until([&] { return t.proxySide->bytesWritten(); }, StalledFor, Wait),
             "the relay never held the proxy back");
    const qint64 written = t.proxySide->bytesWritten();
    QVERIFY2(written < data.size(), "the proxy's data all fit in the buffers on the way");
    const qint64 acknowledged = t.proxySide->bytesWritten() - answered - t.proxySide->unacknowledged();
    t.proxySide->resetNow();
    QTest::qWait(NoticeWait);

    t.client->setReadingPaused(false);
    const QByteArray expected = t.head + data.left(acknowledged);
    QTRY_VERIFY_WITH_TIMEOUT(hasReport(*t.client, t.head.size()), Wait);
    const QByteArray got = t.client->received();
    const qsizetype reportAt = got.lastIndexOf("Qu/1.5 Error");
    QVERIFY2(got.startsWith(expected),
             qPrintable(QStringLiteral("the client got %1 of the %2 bytes acknowledged to the proxy before the report")
                            .arg(reportAt - t.head.size())
                            .arg(acknowledged)));
    const QByteArray report = got.mid(expected.size());
    QVERIFY2(ResetReport.match(QString::fromLatin1(report)).hasMatch(), show(report).constData());
    QVERIFY(t.client->isConnected());
}

void tst_FaultEdges::halfClosedClientReadingSlowly_data()
{
    QTest::addColumn<qsizetype>("replySize");
    QTest::addColumn<bool>("replyEnds");
    // More than the session queues and the kernels buffer on the way, so that
    // the proxy is held back while the client does not read.
    QTest::newRow("20 MB reply, client pauses 3 s") << qsizetype(20 * 1000 * 1000) << true;
    // The destination never answers and never closes: nothing is under way,
    // and the session gives up on the reply.
    QTest::newRow("no reply at all") << qsizetype(0) << false;
}

// nc -N into a pager: the client sends its request, ends its side, and reads
// the reply slowly, pausing longer than the session waits for a silent
// half-closed tunnel. A reply waiting for a live client is not silence: the
// client gets all of it, then an orderly end. Where the session does give up,
// the reply is cut, and the client is told so by a reset.
void tst_FaultEdges::halfClosedClientReadingSlowly()
{
    QFETCH(qsizetype, replySize);
    QFETCH(bool, replyEnds);
    const QByteArray reply = Payload::pseudoRandom(replySize, 91);
    DestinationServer destination(replyEnds ? DestinationServer::Mode::ReplyAfterPeerEnd : DestinationServer::Mode::Record,
                                  reply);
    SessionHarness h;
    h.settings.destPort = QString::number(destination.port());
    h.session.setHalfCloseIdleTimeout(HalfCloseTimeout);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient(64 * 1024);
    const QByteArray head = SessionHarness::greeting() + h.proxy.script().answer;
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), head, Wait);
    QTRY_COMPARE_WITH_TIMEOUT(h.session.tunnelFlag(), qint16(1), Wait);

    client->setReadingPaused(true);
    client->write("GET /big HTTP/1.0\r\n\r\n");
    client->shutdownWrite();
    QTRY_VERIFY_WITH_TIMEOUT(destination.peerEnded(0), Wait);
    QTest::qWait(3 * HalfCloseTimeout);
    client->setReadingPaused(false);

    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), 3 * Wait);
    const QByteArray expected = head + reply;
    const QByteArray &got = client->received();
    // Whatever arrived is the start of the reply, with nothing added.
    const qsizetype differs = Payload::firstDifference(got, expected);
    QVERIFY2(differs == -1 || (differs == got.size() && got.size() < expected.size()),
             qPrintable(QStringLiteral("byte %1 of %2 differs").arg(differs).arg(got.size())));
    if (replyEnds && client->error() == 0) {
        QCOMPARE(got.size(), expected.size());
    } else {
        QVERIFY2(client->error() == ECONNRESET,
                 qPrintable(QStringLiteral("the reply was cut after %1 of %2 bytes with an orderly end")
                                .arg(got.size() - head.size())
                                .arg(reply.size())));
    }
    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
}

// The proxy side closes; the client's script connects again the moment it sees
// its end of stream. The relay, a process of its own, must already listen then.
void tst_FaultEdges::reconnectAtEndOfStreamIsServed()
{
    CannedRelay canned;
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));

    Reconnector reconnector(canned.options.listenPort, ReconnectTries);
    reconnector.start();
    QTRY_VERIFY_WITH_TIMEOUT(reconnector.done(), Reconnector::RunLimit + Wait);
    QVERIFY2(reconnector.problem().isEmpty(), qPrintable(reconnector.problem()));
    QVERIFY2(reconnector.refused() == 0,
             qPrintable(QStringLiteral("%1 of %2 reconnections were refused at first").arg(reconnector.refused()).arg(ReconnectTries)));
    QCOMPARE(canned.relay.process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_FaultEdges)
#include "tst_fault_edges.moc"
