// quorvel-relay --listen --keep-listening: several clients at the same time,
// each through a tunnel of its own, up to --max-clients; one more is reset at
// once; a stop signal ends them all; and clients that do not read cannot make
// the process hold more than its one memory bound.
#include "CredentialsFile.h"
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "NumberedLogReader.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "RelayCommand.h"
#include "RelayCommandLine.h"
#include "RelayProcess.h"
#include "SessionHarness.h"
#include "SquidFixture.h"
#include "TinyproxyFixture.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <memory>
#include <vector>

namespace {

constexpr int Wait = 20000;
constexpr int RefusedRetries = 200;
constexpr int Clients = 10;
// Each client's own bytes, sent in Pieces writes taken in turns with the others.
constexpr qsizetype ClientBytes = 256 * 1024;
constexpr int Pieces = 4;

// The memory bound measured from outside: clients that never read beside one
// that reads steadily, each destination sending StuckStream bytes.
constexpr int StuckClients = 32;
constexpr qsizetype StuckStream = 24 * 1024 * 1024;
constexpr qint64 RssBound = 128 * 1024 * 1024;

enum class Proxy { Tinyproxy, SquidBasic };

// A field of /proc/PID/status in bytes ("VmHWM:  1234 kB"); -1 if not found.
qint64 statusBytes(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').constFirst().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Proxy)

class tst_RelayMany : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void clientsAtOnceEachGetTheirOwnTunnel_data();
    void clientsAtOnceEachGetTheirOwnTunnel();
    void clientBeyondTheLimitIsRefused_data();
    void clientBeyondTheLimitIsRefused();
    void stopSignalEndsEveryTunnel();
    void descriptorLimitBoundsMaxClients();
    void softDescriptorLimitIsRaisedForMaxClients();
    void clientsThatDoNotReadStayWithinTheBound();
    void overlappingTunnelsAreRebuiltFromTheLog();

private:
    QStringList arguments(Proxy proxy, quint16 destinationPort);
    quint16 proxyPort(Proxy proxy) const;
    QProcessEnvironment environment() const;
    // Clients connected once the relay listens; empty, with why, if one is not.
    std::vector<std::unique_ptr<LoopbackSocket>> connectClients(int count, QString *why);

    TinyproxyFixture m_tinyproxy;
    SquidFixture m_squid{SquidFixture::Basic};
    CredentialsFile m_credentials;
    quint16 m_listenPort = 0;
};

void tst_RelayMany::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
    QUORVEL_START_SQUID(m_squid);
    QVERIFY(m_credentials.write(SquidFixture::userName(), SquidFixture::password()));
}

quint16 tst_RelayMany::proxyPort(Proxy proxy) const
{
    return proxy == Proxy::Tinyproxy ? m_tinyproxy.port() : m_squid.port();
}

QStringList tst_RelayMany::arguments(Proxy proxy, quint16 destinationPort)
{
    m_listenPort = LoopbackListener::unusedPort();
    QStringList args = RelayCommand::listenArguments(m_listenPort, proxyPort(proxy), destinationPort);
    args << QStringLiteral("--keep-listening");
    if (proxy == Proxy::SquidBasic)
        args << QStringLiteral("--proxy-auth-file") << m_credentials.path();
    return args;
}

QProcessEnvironment tst_RelayMany::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.remove(QLatin1String(name));
    return env;
}

std::vector<std::unique_ptr<LoopbackSocket>> tst_RelayMany::connectClients(int count, QString *why)
{
    std::vector<std::unique_ptr<LoopbackSocket>> clients;
    auto first = LoopbackSocket::connectWhenListening(m_listenPort, RefusedRetries, Wait, why);
    if (!first)
        return {};
    clients.push_back(std::move(first));
    for (int i = 1; i < count; ++i) {
        clients.push_back(std::make_unique<LoopbackSocket>());
        clients.back()->connectToPort(m_listenPort);
    }
    return clients;
}

void tst_RelayMany::clientsAtOnceEachGetTheirOwnTunnel_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::newRow("tinyproxy") << Proxy::Tinyproxy;
    QTest::newRow("squid with Basic") << Proxy::SquidBasic;
}

// Ten clients open their tunnels together and send in turns: each gets the
// greeting and its proxy's answer, and its own bytes back, byte for byte,
// while all ten destinations' connections are open at the same time.
void tst_RelayMany::clientsAtOnceEachGetTheirOwnTunnel()
{
    QFETCH(Proxy, proxy);
    DestinationServer destination(DestinationServer::Mode::Echo);
    RelayCommand relay;
    relay.process().setProcessEnvironment(environment());
    QString why;
    QVERIFY2(relay.start(arguments(proxy, destination.port()), &why), qPrintable(why));
    auto clients = connectClients(Clients, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    const QByteArray greeting = SessionHarness::greeting();
    QByteArray head;
    for (int i = 0; i < Clients; ++i) {
        LoopbackSocket &c = *clients[size_t(i)];
        QVERIFY2(QTest::qWaitFor([&] { return c.received().contains("\r\n\r\n") || c.error() != 0; }, Wait),
                 qPrintable(QStringLiteral("client %1").arg(i)));
        QVERIFY2(c.received().startsWith(greeting), c.received().toPercentEncoding().constData());
        QVERIFY2(c.received().mid(greeting.size()).startsWith("HTTP/1."), c.received().constData());
        if (head.isEmpty())
            head = c.received();
        QCOMPARE(c.received(), head);
    }
    QTRY_COMPARE_WITH_TIMEOUT(destination.connectionCount(), Clients, Wait);

    std::vector<QByteArray> sent;
    for (int i = 0; i < Clients; ++i)
        sent.push_back(Payload::pseudoRandom(ClientBytes + i, quint32(i + 1)));
    const qsizetype piece = ClientBytes / Pieces;
    for (int p = 0; p <= Pieces; ++p) {
        for (int i = 0; i < Clients; ++i)
            clients[size_t(i)]->write(sent[size_t(i)].mid(p * piece, p == Pieces ? -1 : piece));
    }
    for (int i = 0; i < Clients; ++i) {
        LoopbackSocket &c = *clients[size_t(i)];
        const QByteArray expected = head + sent[size_t(i)];
        QVERIFY2(QTest::qWaitFor([&] { return c.received().size() >= expected.size() || c.error() != 0; }, Wait),
                 qPrintable(QStringLiteral("client %1 got %2 bytes").arg(i).arg(c.received().size())));
        QVERIFY2(c.received() == expected,
                 qPrintable(QStringLiteral("client %1 differs at %2").arg(i).arg(Payload::firstDifference(c.received(), expected))));
    }
    // All were open together: no destination connection has ended yet.
    for (int i = 0; i < Clients; ++i)
        QVERIFY(!destination.peerEnded(i));
    for (auto &c : clients)
        c->closeGracefully();
    for (auto &c : clients) {
        QTRY_VERIFY_WITH_TIMEOUT(c->isClosed(), Wait);
        QCOMPARE(c->error(), 0);
    }
    QVERIFY(relay.isRunning());
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 0);
}

void tst_RelayMany::clientBeyondTheLimitIsRefused_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet") << false;
    QTest::newRow("-v") << true;
}

// With --max-clients 2, a third client is reset at once: no greeting, no
// proxy connection, no log entry; one line says why, with -v or without.
// Once a tunnel has ended its slot serves the next client.
void tst_RelayMany::clientBeyondTheLimitIsRefused()
{
    QFETCH(bool, verbose);
    DestinationServer destination(DestinationServer::Mode::Echo);
    ProxyStandIn proxy;
    RelayCommand relay;
    m_listenPort = LoopbackListener::unusedPort();
    QStringList args = RelayCommand::listenArguments(m_listenPort, proxy.port(), destination.port());
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    args << QStringLiteral("--keep-listening") << QStringLiteral("--max-clients") << QStringLiteral("2")
         << QStringLiteral("--log") << logPath;
    if (verbose)
        args << QStringLiteral("-v");
    QString why;
    QVERIFY2(relay.start(args, &why), qPrintable(why));
    const QByteArray head = SessionHarness::greeting() + proxy.script().answer;
    auto clients = connectClients(2, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    for (auto &c : clients)
        QTRY_COMPARE_WITH_TIMEOUT(c->received(), head, Wait);

    LoopbackSocket third;
    third.connectToPort(m_listenPort);
    QTRY_COMPARE_WITH_TIMEOUT(third.error(), ECONNRESET, Wait);
    QCOMPARE(third.received(), QByteArray());
    const QByteArray line = "quorvel-relay: refused a client on port " + QByteArray::number(m_listenPort)
                            + ": 2 clients are served already (--max-clients)\n";
    QTRY_VERIFY_WITH_TIMEOUT(relay.stdErr().contains(line), Wait);
    QCOMPARE(relay.stdErr().count(line), 1);
    QCOMPARE(proxy.connectionCount(), 2);

    // The first two go on, and a tunnel that ended frees its slot.
    for (auto &c : clients) {
        c->write("still here\n");
        QTRY_COMPARE_WITH_TIMEOUT(c->received(), head + "still here\n", Wait);
    }
    // A reset ends its tunnel at once; the proxy connection then ends too.
    clients.front()->resetNow();
    QTRY_VERIFY_WITH_TIMEOUT(proxy.clientEnded(0), Wait);
    LoopbackSocket next;
    next.connectToPort(m_listenPort);
    QVERIFY2(QTest::qWaitFor([&] { return next.received() == head; }, Wait), relay.stdErr().constData());
    QCOMPARE(proxy.connectionCount(), 3);
    QCOMPARE(relay.stdErr().count("refused a client"), 1);
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
    // With -v each tunnel's lines begin with its number; the refused client has none.
    if (verbose) {
        const QByteArray err = relay.stdErr();
        for (const char *line : {"quorvel-relay: [1] client 127.0.0.1:", "quorvel-relay: [2] tunnel to 127.0.0.1:",
                                 "quorvel-relay: [1] tunnel ended (client connection broke", "quorvel-relay: [3] client 127.0.0.1:"})
            QVERIFY2(err.contains(line), err.constData());
        QVERIFY2(!err.contains("[4]"), err.constData());
    }
    // Three tunnels, numbered as they were accepted: the refused client has none.
    const NumberedLogReader log(Payload::fileContent(logPath));
    QVERIFY2(log.ok(), qPrintable(log.error()));
    QCOMPARE(log.tunnels().keys(), (QList<qint32>{1, 2, 3}));
}

// A stop signal with several tunnels open: out at once, status 0, every
// client's connection reset.
void tst_RelayMany::stopSignalEndsEveryTunnel()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(Proxy::Tinyproxy, destination.port()), &why), qPrintable(why));
    auto clients = connectClients(3, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    for (auto &c : clients) {
        QVERIFY(QTest::qWaitFor([&] { return c->received().contains("\r\n\r\n"); }, Wait));
        c->write("ping\n");
        QTRY_VERIFY_WITH_TIMEOUT(c->received().endsWith("\r\n\r\nping\n"), Wait);
    }
    ::kill(pid_t(relay.pid()), SIGTERM);
    // Out without delivering: the clients' resets below show it, not a time
    // bound (a loaded machine or the leak check at exit may take seconds).
    QVERIFY(relay.waitForExit(Wait));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), 0);
    for (auto &c : clients)
        QTRY_COMPARE_WITH_TIMEOUT(c->error(), ECONNRESET, Wait);
}

namespace {

// The child's descriptor limits, set between fork and exec.
void limitDescriptors(RelayCommand &relay, rlim_t soft, rlim_t hard)
{
    relay.process().setChildProcessModifier([soft, hard] {
        const rlimit limit{soft, hard};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

} // namespace

// The bound of --max-clients is the process's own descriptor limit, named
// in the message: two descriptors a client beside a reserve.
void tst_RelayMany::descriptorLimitBoundsMaxClients()
{
    constexpr rlim_t Limit = 64;
    const int bound = RelayCommandLine::maxClientsFor(Limit);
    QCOMPARE(bound, 16);
    RelayCommand relay;
    limitDescriptors(relay, Limit, Limit);
    QString why;
    QVERIFY2(relay.start(RelayCommand::listenArguments(LoopbackListener::unusedPort(), 1, 1)
                             << QStringLiteral("--keep-listening") << QStringLiteral("--max-clients")
                             << QString::number(bound + 1),
                         &why),
             qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 2);
    QVERIFY2(relay.stdErr().contains("--max-clients: \"17\" is not a number from 1 to 16 (each client holds two of the "
                                     "64 descriptors"),
             relay.stdErr().constData());
}

// A soft limit too low for --max-clients tunnels is raised towards the hard
// one: twenty clients at once are served where 40 descriptors would have
// held far fewer.
void tst_RelayMany::softDescriptorLimitIsRaisedForMaxClients()
{
    constexpr int Many = 20;
    DestinationServer destination(DestinationServer::Mode::Echo);
    RelayCommand relay;
    limitDescriptors(relay, 40, 400);
    QString why;
    QVERIFY2(relay.start(arguments(Proxy::Tinyproxy, destination.port()) << QStringLiteral("--max-clients")
                                                                           << QString::number(Many),
                         &why),
             qPrintable(why));
    auto clients = connectClients(Many, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    for (auto &c : clients) {
        QVERIFY2(QTest::qWaitFor([&] { return c->received().contains("\r\n\r\n") || c->error() != 0; }, Wait),
                 relay.stdErr().constData());
        c->write("ping\n");
    }
    for (auto &c : clients)
        QTRY_VERIFY_WITH_TIMEOUT(c->received().endsWith("\r\n\r\nping\n"), Wait);
    QCOMPARE(destination.connectionCount(), Many);
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
}

// 32 clients that never read, each destination sending 24 MiB, beside a 33rd
// client that reads steadily: it gets its whole stream, and the process's
// peak resident memory stays under 128 MiB (without one bound for all, each
// tunnel would hold 4 MiB and more).
void tst_RelayMany::clientsThatDoNotReadStayWithinTheBound()
{
    const QByteArray stream = Payload::pseudoRandom(StuckStream, 33);
    DestinationServer destination(DestinationServer::Mode::Stream, stream);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(Proxy::Tinyproxy, destination.port()) << QStringLiteral("--max-clients")
                                                                           << QString::number(StuckClients + 1),
                         &why),
             qPrintable(why));
    // One after the other: each reads its tunnel's head, then stops reading.
    std::vector<std::unique_ptr<LoopbackSocket>> stuck;
    for (int i = 0; i < StuckClients; ++i) {
        auto c = std::make_unique<LoopbackSocket>();
        c->setReadsPerWakeUp(1);
        if (i == 0)
            c = LoopbackSocket::connectWhenListening(m_listenPort, RefusedRetries, Wait, &why);
        else
            c->connectToPort(m_listenPort);
        QVERIFY2(c, qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return c->received().contains("\r\n\r\n") || c->error() != 0; }, Wait),
                 qPrintable(QStringLiteral("client %1: ").arg(i) + QString::fromUtf8(relay.stdErr())));
        c->setReadingPaused(true);
        stuck.push_back(std::move(c));
    }
    QTRY_COMPARE_WITH_TIMEOUT(destination.connectionCount(), StuckClients, Wait);

    LoopbackSocket reader;
    reader.connectToPort(m_listenPort);
    QVERIFY(QTest::qWaitFor([&] { return reader.received().contains("\r\n\r\n") || reader.error() != 0; }, Wait));
    const qsizetype headSize = reader.received().indexOf("\r\n\r\n", SessionHarness::greeting().size()) + 4;
    QVERIFY2(QTest::qWaitFor(
                 [&] { return reader.received().size() >= headSize + stream.size() || reader.error() != 0; }, 4 * Wait),
             qPrintable(QStringLiteral("the reader got %1 bytes, its destination sent %2 of %3 connections")
                            .arg(reader.received().size())
                            .arg(destination.bytesSent(StuckClients))
                            .arg(destination.connectionCount())));
    QCOMPARE(reader.error(), 0);
    QVERIFY2(reader.received().mid(headSize) == stream,
             qPrintable(QStringLiteral("differs at %1").arg(Payload::firstDifference(reader.received().mid(headSize), stream))));
    // The stuck tunnels were open all the while, and could not take it all.
    qint64 sentToStuck = 0;
    for (int i = 0; i < StuckClients; ++i)
        sentToStuck += destination.bytesSent(i);
    QVERIFY2(sentToStuck < qint64(StuckClients) * StuckStream, qPrintable(QString::number(sentToStuck)));
    const qint64 peak = statusBytes(relay.pid(), "VmHWM");
    QVERIFY(peak > 0);
    qInfo("peak resident memory %.1f MiB; %.1f MiB sent towards the clients that do not read", peak / 1048576.0,
          sentToStuck / 1048576.0);
    // Under AddressSanitizer freed memory stays in quarantine: the peak says nothing there.
    if (RelayProcess::ResidentMeaningful)
        QVERIFY2(peak < RssBound, qPrintable(QStringLiteral("peak %1 bytes").arg(peak)));
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
}

// Eight tunnels at once whose bytes hold every byte value and the log's own
// entry texts, sent in turns: each tunnel's two streams are rebuilt from the
// file byte for byte, each with its stop entry, whatever the others did meanwhile.
void tst_RelayMany::overlappingTunnelsAreRebuiltFromTheLog()
{
    constexpr int Tunnels = 8;
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(Proxy::Tinyproxy, destination.port()) << QStringLiteral("--log") << logPath, &why),
             qPrintable(why));
    auto clients = connectClients(Tunnels, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    const QByteArray greeting = SessionHarness::greeting();
    for (auto &c : clients)
        QVERIFY(QTest::qWaitFor([&] { return c->received().contains("\r\n\r\n") || c->error() != 0; }, Wait));
    QTRY_COMPARE_WITH_TIMEOUT(destination.connectionCount(), Tunnels, Wait);

    std::vector<QByteArray> sent;
    for (int i = 0; i < Tunnels; ++i) {
        sent.push_back(Payload::allByteValues() + "\r\nCLIENT> " + QByteArray::number(i) + "\r\nSERVER> \r\n"
                       + Payload::pseudoRandom(64 * 1024 + 7 * i, quint32(100 + i)) + "\r\n**** DEBUG STOPPED ****\r\n"
                       + Payload::allByteValues());
    }
    const qsizetype piece = 4096;
    for (qsizetype at = 0; at < sent.back().size(); at += piece) {
        for (int i = 0; i < Tunnels; ++i)
            clients[size_t(i)]->write(sent[size_t(i)].mid(at, piece));
    }
    std::vector<QByteArray> answers;
    for (int i = 0; i < Tunnels; ++i) {
        LoopbackSocket &c = *clients[size_t(i)];
        const qsizetype head = c.received().indexOf("\r\n\r\n", greeting.size()) + 4;
        answers.push_back(c.received().mid(greeting.size(), head - greeting.size()));
        QVERIFY(QTest::qWaitFor([&] { return c.received().size() >= head + sent[size_t(i)].size() || c.error() != 0; }, Wait));
        QVERIFY(c.received().mid(head) == sent[size_t(i)]);
    }
    for (auto &c : clients)
        c->closeGracefully();
    for (auto &c : clients)
        QTRY_VERIFY_WITH_TIMEOUT(c->isClosed(), Wait);
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));

    const NumberedLogReader log(Payload::fileContent(logPath));
    QVERIFY2(log.ok(), qPrintable(log.error()));
    QCOMPARE(log.tunnels().size(), Tunnels);
    QList<int> matched;
    for (auto it = log.tunnels().cbegin(); it != log.tunnels().cend(); ++it) {
        const NumberedLogReader::Tunnel &tunnel = it.value();
        QCOMPARE(tunnel.id, qint64(it.key()));
        const auto own = std::find(sent.cbegin(), sent.cend(), tunnel.fromClient);
        QVERIFY2(own != sent.cend(), qPrintable(QStringLiteral("tunnel %1: its client's stream is none of those sent (%2 bytes)")
                                                     .arg(it.key())
                                                     .arg(tunnel.fromClient.size())));
        const int i = int(own - sent.cbegin());
        matched << i;
        QVERIFY2(tunnel.fromServer == answers[size_t(i)] + sent[size_t(i)],
                 qPrintable(QStringLiteral("tunnel %1: the server's stream differs at %2")
                                .arg(it.key())
                                .arg(Payload::firstDifference(tunnel.fromServer, answers[size_t(i)] + sent[size_t(i)]))));
        QCOMPARE(tunnel.entries.constFirst(), QByteArray("accepted"));
        QCOMPARE(tunnel.entries.constLast(), QByteArray("stopped"));
    }
    std::sort(matched.begin(), matched.end());
    QCOMPARE(matched, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

QTEST_GUILESS_MAIN(tst_RelayMany)
#include "tst_relay_many.moc"
