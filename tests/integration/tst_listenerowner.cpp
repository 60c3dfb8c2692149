// The listener serves only its own user: a client of another user, or one
// whose owner cannot be found, is reset as soon as it is accepted (no
// greeting, no proxy connection, no traffic log entry) and the listener goes
// on as if nothing had happened, so the next client of this user is served.
// With AnyUser (the command's --allow-any-user) another user's client is served.
#include "ClientOwner.h"
#include "DestinationServer.h"
#include "EditableTunnelSettings.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "OtherUserClient.h"
#include "Payload.h"
#include "PosixEventSocket.h"
#include "PosixListener.h"
#include "ProxyStandIn.h"
#include "SessionHarness.h"
#include "TrafficLog.h"
#include "TunnelSession.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

constexpr int Wait = 10000;
// How long nothing must happen before a test believes nothing will.
constexpr int Quiet = 300;
constexpr int Attempts = 3;

// Neither socket diagnostics nor /proc/net can tell: every owner is unknown.
ClientOwner blindOwner(const QString &emptyDirectory)
{
    return ClientOwner(
        [](const ClientOwner::Endpoints &) {
            ClientOwner::Answer a;
            a.reason = QStringLiteral("socket diagnostics made to fail");
            return a;
        },
        emptyDirectory);
}

int connectionEntries(const QString &logPath)
{
    return int(Payload::fileContent(logPath).count("Connection request from "));
}

} // namespace

class tst_ListenerOwner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void otherUsersClientIsReset();
    void clientWithoutOwnerIsReset_data();
    void clientWithoutOwnerIsReset();
    void anyUserServesOtherUsersClient_data();
    void anyUserServesOtherUsersClient();
    void ipv6SocketClient_data();
    void ipv6SocketClient();

private:
    // The session listens on a free port, its proxy the stand-in, which
    // relays to the echo destination.
    void startSession();
    // A same-user client gets the greeting and the stand-in's answer, and its
    // bytes reach the destination.
    QString servesOwnClient(const QByteArray &request, LoopbackSocket::Family family = LoopbackSocket::Family::Ipv4);
    // Another user's client connecting to address gets nothing but a reset,
    // and refused (a spy on clientRefused) tells one more refusal, of that user.
    QString refusesOtherUsersClient(QSignalSpy &refused, const QString &address = QStringLiteral("127.0.0.1"));

    QTemporaryDir m_dir;
    QString m_logPath;
    EditableTunnelSettings m_settings;
    std::unique_ptr<DestinationServer> m_destination;
    std::unique_ptr<ProxyStandIn> m_proxy;
    std::unique_ptr<TrafficLog> m_log;
    std::unique_ptr<TunnelSession> m_session;
    PosixListener *m_listener = nullptr;
    quint16 m_port = 0;
};

void tst_ListenerOwner::init()
{
    QVERIFY(m_dir.isValid());
    m_logPath = m_dir.filePath(QStringLiteral("debug.log"));
    QFile::remove(m_logPath);
    m_destination = std::make_unique<DestinationServer>(DestinationServer::Mode::Echo);
    m_proxy = std::make_unique<ProxyStandIn>();
    QVERIFY(m_destination->isListening() && m_proxy->isListening());
    m_log = std::make_unique<TrafficLog>(m_logPath);
    m_listener = new PosixListener;
    m_session = std::make_unique<TunnelSession>(m_settings, m_log.get(), new WinsockIn(m_listener, new PosixEventSocket),
                                                new PosixEventSocket);
}

void tst_ListenerOwner::cleanup()
{
    m_session.reset();
    m_listener = nullptr;
    m_log.reset();
    m_proxy.reset();
    m_destination.reset();
}

void tst_ListenerOwner::startSession()
{
    m_port = LoopbackListener::unusedPort();
    m_settings.proxy = QStringLiteral("127.0.0.1");
    m_settings.proxyPort = QString::number(m_proxy->port());
    m_settings.dest = QStringLiteral("127.0.0.1");
    m_settings.destPort = QString::number(m_destination->port());
    QSignalSpy failed(m_session.get(), &TunnelSession::listeningFailed);
    m_session->startListening(QString::number(m_port));
    QCOMPARE(failed.count(), 0);
}

QString tst_ListenerOwner::servesOwnClient(const QByteArray &request, LoopbackSocket::Family family)
{
    LoopbackSocket client;
    client.connectToPort(m_port, family);
    const QByteArray expected = SessionHarness::greeting() + m_proxy->script().answer;
    if (!QTest::qWaitFor([&] { return client.received().size() >= expected.size() || client.isClosed(); }, Wait)
        || client.received() != expected)
        return QStringLiteral("own client got: ") + QString::fromLatin1(client.received().toPercentEncoding());
    client.write(request);
    if (!QTest::qWaitFor([&] { return client.received() == expected + request; }, Wait))
        return QStringLiteral("no echo: ") + QString::fromLatin1(client.received().toPercentEncoding());
    client.closeGracefully();
    return {};
}

QString tst_ListenerOwner::refusesOtherUsersClient(QSignalSpy &refused, const QString &address)
{
    const int before = int(refused.count());
    OtherUserClient other;
    QString why;
    if (!other.start(m_port, &why, address))
        return why;
    other.write("sent by another user\n");
    if (!other.waitForEnd(Wait))
        return QStringLiteral("another user's client was not ended");
    if (other.outcome() != OtherUserClient::Outcome::Reset || !other.received().isEmpty())
        return QStringLiteral("another user's client was not reset at once, it got: ")
               + QString::fromLatin1(other.received().toPercentEncoding());
    if (!QTest::qWaitFor([&] { return refused.count() > before; }, Wait) || refused.count() != before + 1)
        return QStringLiteral("refusals told: %1 after %2").arg(refused.count()).arg(before);
    if (refused.at(before).at(0).value<quint16>() != m_port)
        return QStringLiteral("the refusal names another port");
    const auto owner = refused.at(before).at(1).value<ClientRefusal>();
    if (!owner.uid || *owner.uid != OtherUserClient::Uid)
        return QStringLiteral("the refusal names no owner or another one: ") + owner.reason;
    return {};
}

// Several attempts of another user, then this user's client: that one is
// served as the first client of the listener would be.
void tst_ListenerOwner::otherUsersClientIsReset()
{
    if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    startSession();
    QSignalSpy refused(m_session.get(), &TunnelSession::clientRefused);
    for (int n = 0; n < Attempts; ++n) {
        const QString problem = refusesOtherUsersClient(refused);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    QTest::qWait(Quiet);
    QCOMPARE(m_proxy->connectionCount(), 0);
    QCOMPARE(m_session->tunnelFlag(), qint16(0));

    const QString problem = servesOwnClient("own request\n");
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(m_proxy->connectionCount(), 1);
    QCOMPARE(m_destination->received(), QByteArray("own request\n"));
    QCOMPARE(refused.count(), Attempts);
    m_log->writeHeld();
    QCOMPARE(connectionEntries(m_logPath), 1);
}

void tst_ListenerOwner::clientWithoutOwnerIsReset_data()
{
    QTest::addColumn<bool>("keepListening");
    QTest::newRow("the window's listener") << false;
    // The command's listener of its own, open for the whole run.
    QTest::newRow("keep-listening listener") << true;
}

// Nothing proves such a client is this user's: it is refused alike, and the
// reason travels with the refusal. The owner found again, the next is served.
void tst_ListenerOwner::clientWithoutOwnerIsReset()
{
    QFETCH(bool, keepListening);
    QTemporaryDir noProcNet;
    QVERIFY(noProcNet.isValid());
    PosixListener *listener = m_listener;
    if (keepListening) {
        listener = new PosixListener;
        m_session->setKeepListening(true, listener);
    }
    listener->setClientOwner(blindOwner(noProcNet.path()));
    startSession();
    QSignalSpy refused(m_session.get(), &TunnelSession::clientRefused);
    for (int n = 0; n < Attempts; ++n) {
        LoopbackSocket client;
        client.write("early bytes\n");
        client.connectToPort(m_port);
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
        QCOMPARE(client.error(), ECONNRESET);
        QCOMPARE(client.received(), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), n + 1, Wait);
        const auto owner = refused.at(n).at(1).value<ClientRefusal>();
        QVERIFY(!owner.uid);
        QVERIFY2(owner.reason.contains(QStringLiteral("socket diagnostics made to fail")), qPrintable(owner.reason));
    }
    QTest::qWait(Quiet);
    QCOMPARE(m_proxy->connectionCount(), 0);

    listener->setClientOwner(ClientOwner());
    const QString problem = servesOwnClient("found again\n");
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(m_proxy->connectionCount(), 1);
    m_log->writeHeld();
    QCOMPARE(connectionEntries(m_logPath), 1);
}

void tst_ListenerOwner::anyUserServesOtherUsersClient_data()
{
    // Which listener, and whether it is taken over before or after the users are set.
    QTest::addColumn<bool>("keepListening");
    QTest::addColumn<bool>("listenerFirst");
    QTest::newRow("the window's listener") << false << false;
    QTest::newRow("keep-listening listener, taken over first") << true << true;
    QTest::newRow("keep-listening listener, taken over after") << true << false;
}

void tst_ListenerOwner::anyUserServesOtherUsersClient()
{
    QFETCH(bool, keepListening);
    QFETCH(bool, listenerFirst);
    if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (keepListening && listenerFirst)
        m_session->setKeepListening(true, new PosixListener);
    m_session->setClientUsers(EventListener::ClientUsers::AnyUser);
    if (keepListening && !listenerFirst)
        m_session->setKeepListening(true, new PosixListener);
    startSession();
    QSignalSpy refused(m_session.get(), &TunnelSession::clientRefused);
    OtherUserClient other;
    QString why;
    QVERIFY2(other.start(m_port, &why), qPrintable(why));
    const QByteArray expected = SessionHarness::greeting() + m_proxy->script().answer;
    QTRY_COMPARE_WITH_TIMEOUT(other.received(), expected, Wait);
    other.write("served\n");
    QTRY_COMPARE_WITH_TIMEOUT(other.received(), expected + "served\n", Wait);
    QCOMPARE(m_destination->received(), QByteArray("served\n"));
    QCOMPARE(m_proxy->connectionCount(), 1);
    QCOMPARE(refused.count(), 0);
}

void tst_ListenerOwner::ipv6SocketClient_data()
{
    QTest::addColumn<bool>("keepListening");
    QTest::addColumn<bool>("otherUser");
    QTest::newRow("the window's listener, own client") << false << false;
    QTest::newRow("the window's listener, another user's client") << false << true;
    QTest::newRow("keep-listening listener, own client") << true << false;
    QTest::newRow("keep-listening listener, another user's client") << true << true;
}

// A client on an IPv6 socket connected to ::ffff:127.0.0.1 (how dual-stack
// runtimes reach an IPv4 port) is its owner's like any other: this user's is
// served, another user's is reset and told as that user's.
void tst_ListenerOwner::ipv6SocketClient()
{
    QFETCH(bool, keepListening);
    QFETCH(bool, otherUser);
    if (otherUser) {
        if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }
    if (keepListening)
        m_session->setKeepListening(true, new PosixListener);
    startSession();
    QSignalSpy refused(m_session.get(), &TunnelSession::clientRefused);
    if (!otherUser) {
        const QString problem = servesOwnClient("over IPv6\n", LoopbackSocket::Family::Ipv6Mapped);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(m_destination->received(), QByteArray("over IPv6\n"));
        QCOMPARE(refused.count(), 0);
        return;
    }
    const QString problem = refusesOtherUsersClient(refused, QStringLiteral("::ffff:127.0.0.1"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(m_proxy->connectionCount(), 0);
}

QTEST_GUILESS_MAIN(tst_ListenerOwner)
#include "tst_listenerowner.moc"
