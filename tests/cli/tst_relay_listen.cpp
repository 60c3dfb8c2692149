// quorvel-relay --listen: the window's relay as a command. With
// --keep-listening it serves client after client that each close first, as
// OpenSSH does; without it such a client ends the service and the program.
#include "DestinationServer.h"
#include "LogEntries.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "NumberedLogReader.h"
#include "OtherUserClient.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "QuickTry.h"
#include "RelayCommand.h"
#include "SessionHarness.h"
#include "TinyproxyFixture.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <list>
#include <memory>

namespace {

constexpr int Wait = 10000;
constexpr int Clients = 100;
// Right after a tunnel has ended the relay may not listen yet.
constexpr int RefusedRetries = 200;
constexpr int Reconnects = 200;
// The reply to a half-closed client that reads it at ReadRate bytes a second.
// Below the relay's high-water mark, so that it takes all of it from the
// proxy while the client does not read yet.
constexpr qsizetype SlowReply = 3 * 1024 * 1024 + 17;
constexpr qint64 ReadRate = 2 * 1024 * 1024;

} // namespace

class tst_RelayListen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void keepListeningServesClientsThatCloseFirst();
    void withoutKeepListeningTheFirstSuchClientEndsIt();
    void endsOnlyOnceTheReplyIsDelivered_data();
    void endsOnlyOnceTheReplyIsDelivered();
    void keepListeningServesAClientThatReconnectsAtOnce();
    void keepListeningResetsASecondClient();
    void stopSignalEndsAtOnce_data();
    void stopSignalEndsAtOnce();
    void listenPortInUse();
    void proxyFailureIsToldBothWays();
    void entriesOfRefusedClientsReachTheLogAtTheEnd_data();
    void entriesOfRefusedClientsReachTheLogAtTheEnd();
    void rawCarriesOnlyTheDestinationsBytes();
    void rawResetsTheClientOfAFailedProxy();
    void clientsOfAnotherUser_data();
    void clientsOfAnotherUser();

private:
    QStringList arguments(quint16 destinationPort, const QString &logPath = {});
    // The same through a stand-in proxy instead of tinyproxy.
    QStringList standInArguments(const ProxyStandIn &proxy, quint16 destinationPort, const QString &logPath = {});
    // The same through a proxy on the given port (one that refuses, say).
    QStringList proxyArguments(quint16 proxyPort, quint16 destinationPort, const QString &logPath = {});
    // A client connected on the first try, without waiting for the relay.
    std::unique_ptr<LoopbackSocket> connectOnce(QString *why);
    // A client of the relay once it listens (retrying while it does not yet).
    std::unique_ptr<LoopbackSocket> connectClient(QString *why);
    // Greeting and the proxy's answer, then a request and its echo, then the
    // client closes first and the far side follows.
    QString serveOne(LoopbackSocket &client, const QByteArray &request);

    TinyproxyFixture m_tinyproxy;
    quint16 m_listenPort = 0;
    QByteArray m_answer;
};

void tst_RelayListen::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
}

QStringList tst_RelayListen::arguments(quint16 destinationPort, const QString &logPath)
{
    return proxyArguments(m_tinyproxy.port(), destinationPort, logPath);
}

QStringList tst_RelayListen::standInArguments(const ProxyStandIn &proxy, quint16 destinationPort, const QString &logPath)
{
    return proxyArguments(proxy.port(), destinationPort, logPath);
}

QStringList tst_RelayListen::proxyArguments(quint16 proxyPort, quint16 destinationPort, const QString &logPath)
{
    m_listenPort = LoopbackListener::unusedPort();
    QStringList args = RelayCommand::listenArguments(m_listenPort, proxyPort, destinationPort);
    if (!logPath.isEmpty())
        args << QStringLiteral("--log") << logPath;
    return args;
}

std::unique_ptr<LoopbackSocket> tst_RelayListen::connectOnce(QString *why)
{
    auto client = std::make_unique<LoopbackSocket>();
    client->connectToPort(m_listenPort);
    if (!QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, Wait)
        || !client->isConnected()) {
        *why = QStringLiteral("not connected: %1").arg(QString::fromLocal8Bit(strerror(client->error())));
        return nullptr;
    }
    return client;
}

std::unique_ptr<LoopbackSocket> tst_RelayListen::connectClient(QString *why)
{
    return LoopbackSocket::connectWhenListening(m_listenPort, RefusedRetries, Wait, why);
}

QString tst_RelayListen::serveOne(LoopbackSocket &client, const QByteArray &request)
{
    const QByteArray greeting = SessionHarness::greeting();
    if (!QTest::qWaitFor([&] { return client.received().contains("\r\n\r\n"); }, Wait))
        return QStringLiteral("no answer: ") + QString::fromLatin1(client.received().toPercentEncoding());
    if (m_answer.isEmpty())
        m_answer = client.received().mid(greeting.size());
    if (client.received() != greeting + m_answer || !m_answer.startsWith("HTTP/1.0 200 "))
        return QStringLiteral("got first: ") + QString::fromLatin1(client.received().toPercentEncoding());
    client.write(request);
    if (!QTest::qWaitFor([&] { return client.received().size() >= greeting.size() + m_answer.size() + request.size(); }, Wait)
        || client.received() != greeting + m_answer + request)
        return QStringLiteral("got: ") + QString::fromLatin1(client.received().toPercentEncoding());
    client.closeGracefully();
    if (!QTest::qWaitFor([&] { return client.isClosed(); }, Wait))
        return QStringLiteral("the far side never ended");
    return {};
}

void tst_RelayListen::keepListeningServesClientsThatCloseFirst()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(destination.port(), logPath) << QStringLiteral("--keep-listening"), &why),
             qPrintable(why));
    for (int n = 0; n < Clients; ++n) {
        auto client = connectClient(&why);
        QVERIFY2(client, qPrintable(QStringLiteral("client %1: ").arg(n) + why + QString::fromLocal8Bit(relay.stdErr())));
        const QByteArray request = "request " + QByteArray::number(n);
        const QString problem = serveOne(*client, request);
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("client %1: ").arg(n) + problem));
        QUICK_TRY_COMPARE(destination.received(n), request, Wait);
    }
    QVERIFY(relay.isRunning());
    QCOMPARE(destination.connectionCount(), Clients);
    // With --keep-listening the tunnels are numbered in the log, one after
    // another, each with its start and its stop whatever side ended it.
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
    const NumberedLogReader log(Payload::fileContent(logPath));
    QVERIFY2(log.ok(), qPrintable(log.error()));
    QCOMPARE(log.tunnels().size(), Clients);
    for (int n = 0; n < Clients; ++n) {
        const NumberedLogReader::Tunnel tunnel = log.tunnels().value(n + 1);
        QCOMPARE(tunnel.id, qint64(n + 1));
        const QList<QByteArray> story{"accepted", "started", "server", "client", "server", "stopped"};
        QCOMPARE(tunnel.story(), story);
        QCOMPARE(tunnel.fromClient, "request " + QByteArray::number(n));
    }
}

// OpenSSH closes first; without --keep-listening that ends the service, as
// in the window, and a program that listens no more exits (status 0).
void tst_RelayListen::withoutKeepListeningTheFirstSuchClientEndsIt()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(destination.port()), &why), qPrintable(why));
    auto client = connectClient(&why);
    QVERIFY2(client, qPrintable(why));
    const QString problem = serveOne(*client, "only");
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdErr(), QByteArray());
    QCOMPARE(SessionHarness::connectOutcome(m_listenPort), ECONNREFUSED);
}

void tst_RelayListen::endsOnlyOnceTheReplyIsDelivered_data()
{
    QTest::addColumn<bool>("clientResets");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the client reads it all") << false << 0;
    // What was still owed was given up: the status says so.
    QTest::newRow("the client resets half-way") << true << 1;
}

// A client sends its request and ends its sending side (nc -N), the far side
// answers with a large reply and closes, the client reads it slowly. That
// ends the service; the program stays until the reply is delivered (the
// client gets all of it and an orderly end) or given up.
void tst_RelayListen::endsOnlyOnceTheReplyIsDelivered()
{
    QFETCH(bool, clientResets);
    QFETCH(int, exitCode);
    const QByteArray reply = Payload::pseudoRandom(SlowReply, 15);
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, reply);
    ProxyStandIn proxy;
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(standInArguments(proxy, destination.port()), &why), qPrintable(why));
    std::unique_ptr<LoopbackSocket> client;
    int pause = LoopbackSocket::FirstRefusedPause;
    for (int attempt = 0; attempt < RefusedRetries && !client; ++attempt) {
        auto candidate = std::make_unique<LoopbackSocket>();
        candidate->setReceiveBufferSize(64 * 1024);
        candidate->setReadsPerWakeUp(1);
        candidate->connectToPort(m_listenPort);
        QVERIFY(QTest::qWaitFor([&] { return candidate->state() != LoopbackSocket::State::Connecting; }, Wait));
        if (candidate->isConnected()) {
            client = std::move(candidate);
        } else {
            QTest::qWait(pause);
            pause = qMin(2 * pause, LoopbackSocket::LastRefusedPause);
        }
    }
    QVERIFY2(client, "nothing listens");
    const QByteArray head = SessionHarness::greeting() + proxy.script().answer;
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), head, Wait);
    client->setReadingPaused(true);
    client->write("GET /\n");
    client->shutdownWrite();
    // The reply is complete on the proxy side, which has closed: that ends
    // the service while nearly all of the reply is still owed to the client.
    QTRY_VERIFY_WITH_TIMEOUT(proxy.connectionCount() == 1 && proxy.isFinished(0), Wait);
    // A time in which a program that ends too early would end.
    QTest::qWait(100);
    QVERIFY2(relay.isRunning(), "the program ended while the reply was still queued");

    // Then the client reads at ReadRate: paused whenever it is ahead of that pace.
    const qint64 expected = head.size() + reply.size();
    QElapsedTimer pace;
    pace.start();
    const qint64 before = client->receivedTotal();
    const auto keepPace = [&] {
        client->setReadingPaused(client->receivedTotal() > before + ReadRate * pace.elapsed() / 1000);
    };
    QObject::connect(client.get(), &LoopbackSocket::readyRead, client.get(), keepPace);
    QTimer reader;
    reader.setInterval(10);
    QObject::connect(&reader, &QTimer::timeout, client.get(), keepPace);
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(client->receivedTotal() > expected / 2 || !client->isConnected(), Wait);
    QVERIFY2(client->error() == 0, qPrintable(QString::fromLocal8Bit(strerror(client->error()))));
    QVERIFY2(client->receivedTotal() < expected, "the client did not keep to its pace");
    QVERIFY2(relay.isRunning(), "the program ended while the reply was still queued");
    if (clientResets) {
        client->resetNow();
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), 4 * Wait);
        QVERIFY2(client->error() == 0, qPrintable(QString::fromLocal8Bit(strerror(client->error()))));
        QCOMPARE(client->receivedTotal(), expected);
        QCOMPARE(Payload::firstDifference(client->received(), head + reply), qsizetype(-1));
        client->closeGracefully();
    }
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), exitCode);
}

// Each client connects the moment the one before it has ended its stream,
// before the relay can have seen that end, and is served all the same: the
// listener stays open, and the old pair finishes by itself.
void tst_RelayListen::keepListeningServesAClientThatReconnectsAtOnce()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    ProxyStandIn proxy;
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(standInArguments(proxy, destination.port()) << QStringLiteral("--keep-listening"), &why),
             qPrintable(why));
    const QByteArray head = SessionHarness::greeting() + proxy.script().answer;
    auto first = connectClient(&why);
    QVERIFY2(first, qPrintable(why));
    // Those that have closed, until their far side has ended too.
    std::list<std::unique_ptr<LoopbackSocket>> closing;
    std::unique_ptr<LoopbackSocket> client = std::move(first);
    for (int n = 0; n < Reconnects; ++n) {
        const QByteArray request = "request " + QByteArray::number(n) + '\n';
        QUICK_TRY_COMPARE(client->received(), head, Wait);
        client->write(request);
        QUICK_TRY_COMPARE(client->received(), head + request, Wait);
        client->closeGracefully();
        closing.push_back(std::move(client));
        client = connectOnce(&why);
        QVERIFY2(client, qPrintable(QStringLiteral("client %1: ").arg(n + 1) + why));
        closing.remove_if([](const std::unique_ptr<LoopbackSocket> &c) { return c->isClosed(); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), head, Wait);
    for (const auto &c : closing)
        QTRY_VERIFY_WITH_TIMEOUT(c->isClosed(), Wait);
    for (const auto &c : closing)
        QCOMPARE(c->error(), 0);
    QVERIFY(relay.isRunning());
    QCOMPARE(destination.connectionCount(), Reconnects + 1);
    for (int n = 0; n < Reconnects; ++n)
        QCOMPARE(destination.received(n), "request " + QByteArray::number(n) + '\n');
}

// With --max-clients 1, while a client is connected another is turned away
// at once with a reset: no greeting, nothing to the proxy, nothing in the
// log; the first goes on.
void tst_RelayListen::keepListeningResetsASecondClient()
{
    DestinationServer destination(DestinationServer::Mode::Echo);
    ProxyStandIn proxy;
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(standInArguments(proxy, destination.port(), logPath) << QStringLiteral("--keep-listening")
                                                                              << QStringLiteral("--max-clients")
                                                                              << QStringLiteral("1"),
                         &why),
             qPrintable(why));
    const QByteArray head = SessionHarness::greeting() + proxy.script().answer;
    auto first = connectClient(&why);
    QVERIFY2(first, qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(first->received(), head, Wait);

    LoopbackSocket second;
    second.connectToPort(m_listenPort);
    QTRY_COMPARE_WITH_TIMEOUT(second.error(), ECONNRESET, Wait);
    QCOMPARE(second.received(), QByteArray());

    first->write("still here\n");
    QTRY_COMPARE_WITH_TIMEOUT(first->received(), head + "still here\n", Wait);
    QCOMPARE(proxy.connectionCount(), 1);
    first->closeGracefully();
    QTRY_VERIFY_WITH_TIMEOUT(first->isClosed(), Wait);
    QCOMPARE(first->error(), 0);
    ::kill(pid_t(relay.pid()), SIGTERM);
    QVERIFY(relay.waitForExit(Wait));
    const NumberedLogReader log(Payload::fileContent(logPath));
    QVERIFY2(log.ok(), qPrintable(log.error()));
    QCOMPARE(log.tunnels().keys(), QList<qint32>{1});
}

void tst_RelayListen::stopSignalEndsAtOnce_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A stop signal with a tunnel open: out at once, status 0, the client's
// connection reset (what it was still owed can no longer come), the log complete.
void tst_RelayListen::stopSignalEndsAtOnce()
{
    QFETCH(int, signalNumber);
    DestinationServer destination(DestinationServer::Mode::Echo);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(destination.port(), logPath), &why), qPrintable(why));
    auto client = connectClient(&why);
    QVERIFY2(client, qPrintable(why));
    QVERIFY(QTest::qWaitFor([&] { return client->received().contains("\r\n\r\n"); }, Wait));
    client->write("ping\n");
    QTRY_VERIFY_WITH_TIMEOUT(client->received().endsWith("\r\n\r\nping\n"), Wait);
    ::kill(pid_t(relay.pid()), signalNumber);
    // Out without delivering: the clients' resets below show it, not a time
    // bound (a loaded machine or the leak check at exit may take seconds).
    QVERIFY(relay.waitForExit(Wait));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->error(), ECONNRESET, Wait);
    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.joined(LogEntry::Kind::Client), QByteArray("ping\n"));
}

void tst_RelayListen::listenPortInUse()
{
    LoopbackListener occupant;
    RelayCommand relay;
    QString why;
    QStringList args = arguments(1);
    args[1] = QString::number(occupant.port());
    QVERIFY2(relay.start(args, &why), qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(relay.stdErr(), "quorvel-relay: cannot listen on " + QByteArray::number(occupant.port())
                                 + ": Address already in use\n");
}

// As in the window the client gets the error line and stays connected; stderr
// is told too, and the service that ends with that client ends with status 1.
void tst_RelayListen::proxyFailureIsToldBothWays()
{
    const quint16 refusedPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(proxyArguments(refusedPort, 22), &why), qPrintable(why));
    auto client = connectClient(&why);
    QVERIFY2(client, qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(client->received(),
                              SessionHarness::greeting() + QByteArray("Qu/1.5 Error 10061/Connection refused\r\n"), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(relay.stdErr(), "quorvel-relay: proxy 127.0.0.1:" + QByteArray::number(refusedPort)
                                                  + ": Connection refused\n",
                              Wait);
    QVERIFY(client->isConnected());
    QVERIFY(relay.isRunning());
    client->closeGracefully();
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 1);
}

void tst_RelayListen::entriesOfRefusedClientsReachTheLogAtTheEnd_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("bySignal");
    QTest::newRow("three clients, then SIGTERM") << 3 << true;
    // Without --keep-listening the client that closes after the failure ends the program.
    QTest::newRow("one client, then the service ends") << 1 << false;
}

// No tunnel comes up, so no moment after a client's entry writes it: the end
// of the program does, and the file has every client of the run.
void tst_RelayListen::entriesOfRefusedClientsReachTheLogAtTheEnd()
{
    QFETCH(int, clients);
    QFETCH(bool, bySignal);
    const quint16 refusedPort = LoopbackListener::unusedPort();
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    QStringList args = proxyArguments(refusedPort, 22, logPath);
    if (bySignal)
        args << QStringLiteral("--keep-listening");
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(args, &why), qPrintable(why));
    const QByteArray refused = SessionHarness::greeting() + QByteArray("Qu/1.5 Error 10061/Connection refused\r\n");
    for (int n = 0; n < clients; ++n) {
        auto client = connectClient(&why);
        QVERIFY2(client, qPrintable(QStringLiteral("client %1: ").arg(n) + why));
        QTRY_COMPARE_WITH_TIMEOUT(client->received(), refused, Wait);
        client->closeGracefully();
        QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
    }
    if (bySignal) {
        QVERIFY(relay.isRunning());
        ::kill(pid_t(relay.pid()), SIGTERM);
    }
    QVERIFY(relay.waitForExit(Wait));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), bySignal ? 0 : 1);
    if (bySignal) {
        // --keep-listening numbers the tunnels; each that never came up has
        // its connection entry and its stop entry.
        const NumberedLogReader log(Payload::fileContent(logPath));
        QVERIFY2(log.ok(), qPrintable(log.error()));
        QCOMPARE(log.tunnels().size(), clients);
        for (int n = 1; n <= clients; ++n) {
            QCOMPARE(log.tunnels().value(n).id, qint64(n));
            QCOMPARE(log.tunnels().value(n).story(), (QList<QByteArray>{"accepted", "stopped"}));
        }
        QVERIFY(Payload::fileContent(logPath).startsWith("[1] Connection request from 127.0.0.1 [127.0.0.1] <> ID: 1\r\n"));
        return;
    }
    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.entries.size(), clients);
    QCOMPARE(log.count(LogEntry::Kind::Connection), clients);
    const QByteArray first = log.entries.constFirst().text;
    QVERIFY2(first.startsWith("127.0.0.1 [127.0.0.1] <> ID: "), first.constData());
}

// --raw is a plain forwarded port: an HTTP client sees the answer to its
// request and nothing before it, and the server sees the request alone.
void tst_RelayListen::rawCarriesOnlyTheDestinationsBytes()
{
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    DestinationServer destination(DestinationServer::Mode::Record, answer);
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments(destination.port(), logPath) << QStringLiteral("--raw"), &why), qPrintable(why));
    auto client = connectClient(&why);
    QVERIFY2(client, qPrintable(why));
    const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    client->write(request);
    QTRY_COMPARE_WITH_TIMEOUT(destination.received(0), request, Wait);
    QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), answer.size(), Wait);
    QCOMPARE(client->received(), answer);
    client->closeGracefully();
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.stdErr(), QByteArray());
    // The log still holds the proxy's answer, as the window's does.
    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.count(LogEntry::Kind::Started), 1);
}

void tst_RelayListen::rawResetsTheClientOfAFailedProxy()
{
    const quint16 refusedPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(proxyArguments(refusedPort, 22) << QStringLiteral("--raw"), &why), qPrintable(why));
    auto client = connectClient(&why);
    QVERIFY2(client, qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
    QCOMPARE(client->error(), ECONNRESET);
    QCOMPARE(client->received(), QByteArray());
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(relay.stdErr(), "quorvel-relay: proxy 127.0.0.1:" + QByteArray::number(refusedPort)
                                 + ": Connection refused\n");
}

void tst_RelayListen::clientsOfAnotherUser_data()
{
    QTest::addColumn<bool>("allowAnyUser");
    QTest::addColumn<bool>("raw");
    // Clients on IPv6 sockets connected to ::ffff:127.0.0.1, as dual-stack runtimes connect.
    QTest::addColumn<bool>("ipv6Sockets");
    QTest::newRow("own user only: refused") << false << false << false;
    QTest::newRow("--allow-any-user: served") << true << false << false;
    QTest::newRow("--raw, own user only: refused") << false << true << false;
    QTest::newRow("--raw --allow-any-user: served") << true << true << false;
    QTest::newRow("own user only, IPv6 sockets: refused, and the own one served") << false << false << true;
}

// Another user's clients are reset at once: no byte for them, nothing for
// the proxy, no log entry, one line each on stderr; the service goes on and
// serves this user's next client. --allow-any-user serves them.
void tst_RelayListen::clientsOfAnotherUser()
{
    QFETCH(bool, allowAnyUser);
    QFETCH(bool, raw);
    QFETCH(bool, ipv6Sockets);
    if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString otherAddress = ipv6Sockets ? QStringLiteral("::ffff:127.0.0.1") : QStringLiteral("127.0.0.1");
    const LoopbackSocket::Family ownFamily = ipv6Sockets ? LoopbackSocket::Family::Ipv6Mapped
                                                         : LoopbackSocket::Family::Ipv4;
    ProxyStandIn proxy;
    DestinationServer destination(DestinationServer::Mode::Echo);
    QVERIFY(proxy.isListening() && destination.isListening());
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("relay.log"));
    QStringList args = standInArguments(proxy, destination.port(), logPath);
    if (allowAnyUser)
        args << QStringLiteral("--allow-any-user");
    if (raw)
        args << QStringLiteral("--raw");
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(args, &why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(m_listenPort), Wait);
    // A plain forwarded port gives the destination's bytes alone.
    const QByteArray opening = raw ? QByteArray() : SessionHarness::greeting() + proxy.script().answer;

    if (allowAnyUser) {
        OtherUserClient other;
        QVERIFY2(other.start(m_listenPort, &why, otherAddress), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(other.received(), opening, Wait);
        other.write("served\n");
        QTRY_COMPARE_WITH_TIMEOUT(other.received(), opening + "served\n", Wait);
        QCOMPARE(proxy.connectionCount(), 1);
        ::kill(pid_t(relay.pid()), SIGTERM);
        QVERIFY(relay.waitForExit(Wait));
        QCOMPARE(relay.stdErr(), QByteArray());
    } else {
        constexpr int Attempts = 3;
        const QByteArray line = "quorvel-relay: refused a client of another user (uid "
                                + QByteArray::number(OtherUserClient::Uid) + ") on port "
                                + QByteArray::number(m_listenPort) + "; --allow-any-user serves them\n";
        for (int n = 0; n < Attempts; ++n) {
            OtherUserClient other;
            QVERIFY2(other.start(m_listenPort, &why, otherAddress), qPrintable(why));
            other.write("sent by another user\n");
            QVERIFY(other.waitForEnd(Wait));
            QCOMPARE(other.outcome(), OtherUserClient::Outcome::Reset);
            QCOMPARE(other.received(), QByteArray());
            QTRY_COMPARE_WITH_TIMEOUT(relay.stdErr(), line.repeated(n + 1), Wait);
        }
        QCOMPARE(proxy.connectionCount(), 0);
        QVERIFY(relay.isRunning());

        LoopbackSocket own;
        own.connectToPort(m_listenPort, ownFamily);
        QTRY_COMPARE_WITH_TIMEOUT(own.received(), opening, Wait);
        own.write("own\n");
        QTRY_COMPARE_WITH_TIMEOUT(own.received(), opening + "own\n", Wait);
        QCOMPARE(proxy.connectionCount(), 1);
        ::kill(pid_t(relay.pid()), SIGTERM);
        QVERIFY(relay.waitForExit(Wait));
        QCOMPARE(relay.stdErr(), line.repeated(Attempts));
    }
    QCOMPARE(relay.exitCode(), 0);
    const LogEntries log = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(log.problem.isEmpty(), log.problem.constData());
    QCOMPARE(log.count(LogEntry::Kind::Connection), 1);
}

QTEST_GUILESS_MAIN(tst_RelayListen)
#include "tst_relay_listen.moc"
