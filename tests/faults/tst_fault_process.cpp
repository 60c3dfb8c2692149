// Faults of local resources: a relay killed mid-transfer, descriptors run out,
// a listen port that is taken or reserved for the superuser.
#include "CannedRelay.h"
#include "DestinationServer.h"
#include "LogEntries.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "RelayProcess.h"
#include "ScriptedProxyTunnel.h"
#include "SessionHarness.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <arpa/inet.h>
#include <csignal>
#include <utility>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Wait = 10000;
const QByteArray Established = QByteArrayLiteral("HTTP/1.0 200 Connection established\r\n\r\n");

// Test data without CR LF, so that entry ends in the log are unambiguous.
QByteArray chunkData(qsizetype n, quint32 seed)
{
    return Payload::pseudoRandom(n, seed).replace('\r', 'R');
}

// Listens on 127.0.0.1:port; returns the descriptor or -1.
int occupy(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Beside the connection still open on that port, as the relay's own listen does.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
}

} // namespace

class tst_FaultProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedMidTransferKeepsEveryMoment();
    void twoRelaysInOneDirectoryKeepCompleteLogs();
    void descriptorExhaustion();
    void listenPortInUse_data();
    void listenPortInUse();
    void portBelow1024AsAnotherUser();
};

// SIGKILL leaves no chance to write anything more: every moment that had
// returned before it must already be in the file, as whole entries.
void tst_FaultProcess::killedMidTransferKeepsEveryMoment()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("debug.log"));
    ProxyStandIn proxy;
    DestinationServer echo(DestinationServer::Mode::Echo);
    RelayProcess relay;
    RelayProcess::Options options;
    options.listenPort = LoopbackListener::unusedPort();
    options.proxyPort = proxy.port();
    options.destPort = echo.port();
    options.logFile = logPath;
    QString why;
    QVERIFY2(relay.start(options, true, &why), qPrintable(why));

    LoopbackSocket client;
    client.connectToPort(options.listenPort);
    const QByteArray head = SessionHarness::greeting() + Established;
    QTRY_COMPARE_WITH_TIMEOUT(client.received(), head, Wait);
    QByteArray sent;
    for (int i = 0; i < 40; ++i) {
        const QByteArray chunk = chunkData(100 + 37 * i, quint32(i + 1));
        client.write(chunk);
        sent += chunk;
        QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), head.size() + sent.size(), Wait);
    }
    // A client chunk is logged before the relay turns to the echo of it, so
    // every chunk echoed so far has its CLIENT> entry in the file.
    const QByteArray confirmedSent = sent;
    const QByteArray big = chunkData(8 * 1024 * 1024, 99);
    client.write(big);
    sent += big;
    QTRY_VERIFY_WITH_TIMEOUT(client.received().size() > head.size() + confirmedSent.size() + 1024 * 1024, Wait);
    ::kill(pid_t(relay.pid()), SIGKILL);
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.process().exitStatus(), QProcess::CrashExit);

    const QByteArray file = Payload::fileContent(logPath);
    const LogEntries parsed = LogEntries::parse(file);
    // SIGKILL can cut a large write short between two pages: the moment under
    // way at the kill never returned, so only the last entry may be incomplete.
    QVERIFY2(parsed.problem.isEmpty() || parsed.problem.startsWith("last entry does not end with CR LF"),
             parsed.problem.constData());
    QCOMPARE(parsed.entries.value(0).kind, LogEntry::Kind::Connection);
    QCOMPARE(parsed.entries.value(1).kind, LogEntry::Kind::Started);
    const QByteArray logged = parsed.joined(LogEntry::Kind::Client);
    QVERIFY(logged.size() >= confirmedSent.size());
    QCOMPARE(Payload::firstDifference(logged, sent.left(logged.size())), qsizetype(-1));
    // What the proxy sent to the relay: its answer, then the echo of what the
    // destination got. Bytes still on their way to the client are in the log
    // already, so the client's copy is no upper bound.
    const QByteArray fromProxy = Established + echo.received(0);
    const QByteArray loggedServer = parsed.joined(LogEntry::Kind::Server);
    // Only the proxy chunk being handled at the kill may be missing.
    QVERIFY(loggedServer.size() >= Established.size() + confirmedSent.size() - (100 + 37 * 39));
    QVERIFY(loggedServer.size() <= fromProxy.size());
    QCOMPARE(Payload::firstDifference(loggedServer, fromProxy.left(loggedServer.size())), qsizetype(-1));
}

// Two relays started from one place, each with a client of its own and told
// the same log file: the run that writes first keeps debug.log, the other
// writes debug-2.log beside it, and each file holds that run's whole log,
// every chunk of both directions, though the two relay at the same time.
void tst_FaultProcess::twoRelaysInOneDirectoryKeepCompleteLogs()
{
    constexpr int Chunks = 2000;
    constexpr int Burst = 20;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPaths[] = {dir.filePath(QStringLiteral("debug.log")), dir.filePath(QStringLiteral("debug-2.log"))};
    ProxyStandIn proxy;
    DestinationServer echo(DestinationServer::Mode::Echo);
    RelayProcess relays[2];
    std::unique_ptr<LoopbackSocket> clients[2];
    const QByteArray head = SessionHarness::greeting() + Established;
    for (int r = 0; r < 2; ++r) {
        RelayProcess::Options options;
        options.listenPort = LoopbackListener::unusedPort();
        options.proxyPort = proxy.port();
        options.destPort = echo.port();
        options.logFile = logPaths[0];
        QString why;
        QVERIFY2(relays[r].start(options, true, &why), qPrintable(why));
        // One after the other, so that the first run is the first to write.
        clients[r] = std::make_unique<LoopbackSocket>();
        clients[r]->connectToPort(options.listenPort);
        QTRY_COMPARE_WITH_TIMEOUT(clients[r]->received(), head, Wait);
        QTRY_VERIFY_WITH_TIMEOUT(Payload::fileContent(logPaths[r]).contains("**** DEBUG STARTED "), Wait);
    }

    // Bursts to both at once, each waited for, so the two relays write their
    // logs at the same time throughout.
    QByteArray sent[2];
    for (int i = 0; i < Chunks; i += Burst) {
        for (int r = 0; r < 2; ++r) {
            for (int k = i; k < i + Burst; ++k) {
                const QByteArray chunk = chunkData(20 + k % 50, quint32(k * 2 + r + 1));
                clients[r]->write(chunk);
                sent[r] += chunk;
            }
        }
        QVERIFY(QTest::qWaitFor([&] {
            return clients[0]->received().size() == head.size() + sent[0].size()
                   && clients[1]->received().size() == head.size() + sent[1].size();
        }, Wait));
    }

    // The log's writer thread writes a moment after the relay has passed the
    // bytes on: the echo's last SERVER> entry may still be on its way.
    const auto logged = [&](int r, LogEntry::Kind kind) {
        return LogEntries::parse(Payload::fileContent(logPaths[r])).joined(kind).size();
    };
    for (int r = 0; r < 2; ++r) {
        QTRY_VERIFY_WITH_TIMEOUT(logged(r, LogEntry::Kind::Client) >= sent[r].size()
                                     && logged(r, LogEntry::Kind::Server) >= Established.size() + sent[r].size(),
                                 Wait);
        const LogEntries parsed = LogEntries::parse(Payload::fileContent(logPaths[r]));
        QVERIFY2(parsed.problem.isEmpty(), parsed.problem.constData());
        QCOMPARE(parsed.entries.value(0).kind, LogEntry::Kind::Connection);
        QCOMPARE(parsed.entries.value(1).kind, LogEntry::Kind::Started);
        QCOMPARE(parsed.count(LogEntry::Kind::Connection), 1);
        QCOMPARE(parsed.count(LogEntry::Kind::Started), 1);
        QCOMPARE(Payload::firstDifference(parsed.joined(LogEntry::Kind::Client), sent[r]), qsizetype(-1));
        QCOMPARE(Payload::firstDifference(parsed.joined(LogEntry::Kind::Server), Established + sent[r]),
                 qsizetype(-1));
    }
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("debug-3.log"))));
}

// With few descriptors allowed, clients that keep their connections open use
// them up. Then a client waits in the kernel's queue, the relay must not spin
// on the listening socket, must not crash, and serves again once descriptors
// are given back. Clients refused meanwhile are not left to find out alone:
// the relay says that it does not listen, and when it does again.
void tst_FaultProcess::descriptorExhaustion()
{
    CannedRelay canned;
    canned.options.descriptorLimit = 24;
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));
    const QByteArray served = SessionHarness::greeting() + Established;

    std::vector<std::unique_ptr<LoopbackSocket>> clients;
    LoopbackSocket *waiting = nullptr;
    for (int i = 0; i < canned.options.descriptorLimit + 8 && !waiting; ++i) {
        auto client = std::make_unique<LoopbackSocket>();
        client->connectToPort(canned.options.listenPort);
        // Until the session listens again after the last proxy close.
        if (!QTest::qWaitFor([&] { return client->received() == served && client->peerEnded(); }, 1500))
            waiting = client.get();
        clients.push_back(std::move(client));
    }
    QVERIFY2(waiting, "descriptors never ran out");
    // Out of descriptors, the relay either cannot accept (the client waits in
    // the backlog) or cannot listen again after the proxy closed (the client is
    // refused); either way it keeps running and does not spin.
    QVERIFY2(canned.relay.process().state() == QProcess::Running,
             qPrintable(QStringLiteral("the relay ended (exit %1): ").arg(canned.relay.process().exitCode())
                        + QString::fromLocal8Bit(canned.relay.process().readAll())));
    // Only the connection queue is full; a relay that polls a listening socket it cannot accept from spins.
    const double cpuBefore = canned.relay.cpuSeconds();
    QTest::qWait(1000);
    const double spent = canned.relay.cpuSeconds() - cpuBefore;
    QVERIFY2(spent < 0.3, qPrintable(QStringLiteral("the relay used %1 s of CPU in 1 s while stuck").arg(spent)));

    for (auto &client : clients) {
        if (client.get() != waiting)
            client->closeGracefully();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(waiting->received() == served || waiting->error() == ECONNREFUSED,
                              qPrintable(QStringLiteral("the waiting client got \"%1\", error %2")
                                             .arg(QString::fromLatin1(waiting->received().toPercentEncoding()))
                                             .arg(waiting->error())),
                              Wait);
    // Listening again waits for the descriptors that the closing connections
    // give back, tried again every quarter second: a client refused meanwhile tries again.
    std::unique_ptr<LoopbackSocket> fresh;
    bool refused = waiting->error() == ECONNREFUSED;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fresh = std::make_unique<LoopbackSocket>();
        fresh->connectToPort(canned.options.listenPort);
        QVERIFY(QTest::qWaitFor([&] { return fresh->state() != LoopbackSocket::State::Connecting; }, Wait));
        if (fresh->error() != ECONNREFUSED)
            break;
        refused = true;
        QTest::qWait(50);
    }
    QTRY_COMPARE_WITH_TIMEOUT(fresh->received(), served, Wait);
    QCOMPARE(canned.relay.process().state(), QProcess::Running);
    // Refused by the kernel means nothing listened: then that was told, and its end too.
    const QByteArray told = canned.relay.process().readAll();
    const QByteArray port = QByteArray::number(canned.options.listenPort);
    const QByteArray paused = "not listening on port " + port + " for want of descriptors";
    qInfo("clients were %s", refused ? "refused meanwhile" : "kept waiting, none refused");
    if (refused) {
        QVERIFY2(told.contains(paused), told.constData());
        QVERIFY2(told.indexOf("listening on port " + port + " again") > told.indexOf(paused), told.constData());
    }
}

void tst_FaultProcess::listenPortInUse_data()
{
    QTest::addColumn<bool>("whenListeningAgain");
    QTest::newRow("at startListening") << false;
    QTest::newRow("when listening again after the proxy closed") << true;
}

// Listening on a port that is taken fails, is reported once with the reason,
// and crashes nothing: at startListening, or when the port was taken while a
// tunnel ran and the proxy's close makes the session listen again. Once the
// port is free, the next Connect serves a client.
void tst_FaultProcess::listenPortInUse()
{
    QFETCH(bool, whenListeningAgain);
    ScriptedProxyTunnel t;
    SessionHarness &h = t.h;
    int occupant = -1;
    const auto freePort = qScopeGuard([&] {
        if (occupant >= 0)
            ::close(occupant);
    });
    if (whenListeningAgain) {
        QCOMPARE(t.bringUp(), QString());
        occupant = occupy(h.listenPort);
        QVERIFY(occupant >= 0);
        t.proxySide->closeGracefully();
        QTRY_COMPARE_WITH_TIMEOUT(h.listeningFailures.size(), 1, Wait);
        QTRY_VERIFY_WITH_TIMEOUT(t.client->peerEnded() || t.client->isClosed(), Wait);
    } else {
        occupant = occupy(0);
        QVERIFY(occupant >= 0);
        QVERIFY(!h.startListening(boundPort(occupant)).isEmpty());
    }
    QCOMPARE(h.listeningFailures, QStringList{QString::number(h.listenPort) + QStringLiteral(": Address already in use")});
    ::close(std::exchange(occupant, -1));
    QCOMPARE(h.startListening(h.listenPort), QString());
    LoopbackSocket *next = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(next->received().startsWith(SessionHarness::greeting()), Wait);
}

// Ports below the unprivileged start are the superuser's; the relay, run as
// "nobody", says so and ends.
void tst_FaultProcess::portBelow1024AsAnotherUser()
{
    QFile startFile(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    const int unprivilegedStart = startFile.open(QIODevice::ReadOnly) ? startFile.readAll().trimmed().toInt() : 1024;
    if (unprivilegedStart <= 1)
        QSKIP("every port is open to every user on this machine");
    if (::geteuid() != 0)
        QSKIP("needs root to run the relay as another user");
    quint16 port = 0;
    for (int p = qMin(unprivilegedStart, 1024) - 1; p > 0 && !port; --p) {
        if (!SessionHarness::isListenedOn(quint16(p)))
            port = quint16(p);
    }
    QVERIFY(port);
    RelayProcess relay;
    RelayProcess::Options options;
    options.listenPort = port;
    options.proxyPort = LoopbackListener::unusedPort();
    options.destPort = 1;
    options.asNobody = true;
    QString why;
    QVERIFY2(relay.start(options, false, &why), qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    const QByteArray output = relay.process().readAll();
    QCOMPARE(relay.process().exitCode(), 1);
    QVERIFY2(output.contains("cannot listen on " + QByteArray::number(port) + ": Permission denied"), output.constData());
    QVERIFY(!SessionHarness::isListenedOn(port));
}

QTEST_GUILESS_MAIN(tst_FaultProcess)
#include "tst_fault_process.moc"
