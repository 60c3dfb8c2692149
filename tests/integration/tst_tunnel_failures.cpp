// Failures and ends on real sockets: a proxy that refuses, never completes
// the handshake, or answers and closes; a client that closes first; a
// second client while one is served.
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "ScriptedProxyTunnel.h"
#include "SessionHarness.h"

#include <QRegularExpression>
#include <QTest>

#include <cerrno>

namespace {

constexpr int Wait = 5000;
// A held proxy connection would come up at the next SYN retransmission (1 s
// after the first SYN); this long after release, none will come any more.
constexpr int HeldRetransmitWait = 1500;

using State = SessionHarness::State;

} // namespace

class tst_TunnelFailures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void proxyErrorReachesTheClient_data();
    void proxyErrorReachesTheClient();
    void proxyAnswersAndCloses_data();
    void proxyAnswersAndCloses();
    void clientClosesFirst_data();
    void clientClosesFirst();
    void secondClientFindsNoListener_data();
    void secondClientFindsNoListener();
    void clientResetWhileHeldBack();
    void unusablePortTextIsReportedOnce();
};

void tst_TunnelFailures::proxyErrorReachesTheClient_data()
{
    QTest::addColumn<bool>("neverCompletes");
    QTest::addColumn<int>("number");
    QTest::newRow("proxy port refused") << false << 10061;
    QTest::newRow("handshake never completes") << true << 10060;
}

// The client gets the greeting, then one error line, and stays connected;
// what it sends afterwards goes nowhere and changes nothing.
void tst_TunnelFailures::proxyErrorReachesTheClient()
{
    QFETCH(bool, neverCompletes);
    QFETCH(int, number);
    SessionHarness h;
    if (neverCompletes) {
        QVERIFY2(h.proxy.holdConnections(), "the kernel does not hold connections to a full accept queue");
        h.session.setConnectTimeout(1000);
    } else {
        h.settings.proxyPort = QString::number(LoopbackListener::unusedPort());
    }
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray greeting = SessionHarness::greeting();
    QTRY_VERIFY_WITH_TIMEOUT(client->received().size() > greeting.size() && client->received().endsWith("\r\n"),
                             3 * Wait);
    QCOMPARE(client->received().left(greeting.size()), greeting);
    const QByteArray report = client->received().mid(greeting.size());
    const QRegularExpression line(QStringLiteral("^Qu/1\\.5 Error %1/[^\\r\\n]+\\r\\n$").arg(number));
    QVERIFY2(line.match(QString::fromLatin1(report)).hasMatch(), report.constData());

    client->write("typed after the error\r\n");
    // A time in which nothing may come back, and the client is not let go.
    QTest::qWait(300);
    QVERIFY(client->isConnected());
    QVERIFY(!client->peerEnded());
    QCOMPARE(client->received(), greeting + report);
    QCOMPARE(h.session.tunnelFlag(), qint16(0));
    QCOMPARE(h.proxy.connectionCount(), 0);
}

void tst_TunnelFailures::proxyAnswersAndCloses_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("oneByteWrites");
    const QByteArray forbidden = "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n\r\n"
                                 "CONNECT is not allowed.\n";
    QTest::newRow("403 with a body") << forbidden << false;
    QTest::newRow("403 in single bytes") << forbidden << true;
    QTest::newRow("200 and at once closed") << QByteArray("HTTP/1.0 200 Connection established\r\n\r\n") << false;
}

// The client gets the proxy's whole answer, then an orderly end; the session
// listens again by itself on the port given to startListening (the listen
// field has been edited meanwhile, which must not matter), and the next
// client is served.
void tst_TunnelFailures::proxyAnswersAndCloses()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, oneByteWrites);
    SessionHarness h;
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = answer;
    script.oneByteWrites = oneByteWrites;
    h.proxy.setScript(script);
    QCOMPARE(h.startListening(), QString());
    h.settings.listen = QString::number(LoopbackListener::unusedPort());

    LoopbackSocket *client = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
    QCOMPARE(client->error(), 0);
    QCOMPARE(client->received(), SessionHarness::greeting() + answer);
    QCOMPARE(h.proxy.request(0), SessionHarness::connectRequest("127.0.0.1", h.destination.port()));

    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received(), SessionHarness::greeting() + answer, Wait);
    QCOMPARE(h.proxy.connectionCount(), 2);
    QCOMPARE(h.listeningFailures, QStringList());
}

void tst_TunnelFailures::clientClosesFirst_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<bool>("reset");
    QTest::newRow("opening, orderly close") << State::Opening << false;
    QTest::newRow("relaying, orderly close") << State::Relaying << false;
    QTest::newRow("proxy failed, orderly close") << State::ProxyFailed << false;
    QTest::newRow("opening, reset") << State::Opening << true;
    QTest::newRow("relaying, reset") << State::Relaying << true;
    QTest::newRow("proxy failed, reset") << State::ProxyFailed << true;
}

// After the client is gone the session serves no one and listens nowhere
// until startListening. An orderly end of the client's stream cannot be told
// from a half-close: with a proxy connection (being) made it is passed on and
// the service ends when the proxy side has closed too. A reset ends it at once,
// an attempt to reach the proxy included.
void tst_TunnelFailures::clientClosesFirst()
{
    QFETCH(State, state);
    QFETCH(bool, reset);
    SessionHarness h;
    QCOMPARE(h.bringTo(state), QString());
    LoopbackSocket *client = h.client;

    if (reset) {
        client->resetNow();
    } else {
        client->closeGracefully();
    }
    if (state == State::Opening)
        h.proxy.releaseConnections();

    if (!reset) {
        // The session answers the end with its own once it lets the client go.
        QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), 2 * Wait);
        QCOMPARE(client->error(), 0);
    }
    if (state == State::Opening && reset) {
        QTest::qWait(HeldRetransmitWait);
        QCOMPARE(h.proxy.connectionCount(), 0);
    }
    if (state == State::Opening && !reset) {
        QCOMPARE(h.proxy.connectionCount(), 1);
        QCOMPARE(h.proxy.received(0), SessionHarness::connectRequest("127.0.0.1", h.destination.port()));
    }
    if (state == State::Relaying || (state == State::Opening && !reset))
        QTRY_VERIFY_WITH_TIMEOUT(h.proxy.clientEnded(0), Wait);
    // The failed tunnel's client is gone once the session has let it go.
    if (state == State::ProxyFailed && reset)
        QTRY_COMPARE_WITH_TIMEOUT(h.session.tunnelFlag(), qint16(0), Wait);

    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
    QCOMPARE(h.listeningFailures, QStringList());
}

void tst_TunnelFailures::secondClientFindsNoListener_data()
{
    QTest::addColumn<State>("state");
    QTest::newRow("opening") << State::Opening;
    QTest::newRow("relaying") << State::Relaying;
    QTest::newRow("proxy failed") << State::ProxyFailed;
}

// One client at a time: a second one is not queued but refused, and the
// first goes on being served.
void tst_TunnelFailures::secondClientFindsNoListener()
{
    QFETCH(State, state);
    SessionHarness h;
    QCOMPARE(h.bringTo(state), QString());
    const QByteArray before = h.client->received();

    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);

    QVERIFY(h.client->isConnected());
    QVERIFY(!h.client->peerEnded());
    switch (state) {
    case State::Opening:
        h.proxy.releaseConnections();
        QTRY_COMPARE_WITH_TIMEOUT(h.client->received(), before + h.proxy.script().answer, 8000);
        break;
    case State::Relaying:
        h.client->write("still served");
        QTRY_COMPARE_WITH_TIMEOUT(h.destination.received(0), QByteArray("still served"), Wait);
        break;
    default:
        // A time in which nothing may reach the client.
        QTest::qWait(100);
        QCOMPARE(h.client->received(), before);
        break;
    }
    QCOMPARE(h.proxy.connectionCount(), state == State::ProxyFailed ? 0 : 1);
}

// The proxy stops reading, so the session stops reading the client; nothing is
// queued for the client either, so no event comes from its side. A reset of
// the client must still be noticed: the session lets go of both sides.
void tst_TunnelFailures::clientResetWhileHeldBack()
{
    ScriptedProxyTunnel t;
    SessionHarness &h = t.h;
    QCOMPARE(t.bringUp(), QString());
    t.proxySide->setReadingPaused(true);

    t.client->write(Payload::pseudoRandom(16 * 1024 * 1024, 5));
    QTRY_VERIFY_WITH_TIMEOUT(h.session.winsockOut().bytesToWrite() > TunnelSession::HighWaterMark, Wait);
    t.client->resetNow();

    // Released: what was queued for the proxy went to the closing connection.
    QTRY_COMPARE_WITH_TIMEOUT(h.session.winsockOut().bytesToWrite(), qint64(0), Wait);
    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
}

// A proxy port text that is no port fails at once; the connect time-out that
// was started with the attempt must not report a second error later.
void tst_TunnelFailures::unusablePortTextIsReportedOnce()
{
    SessionHarness h;
    h.settings.proxyPort = QStringLiteral("abc");
    h.session.setConnectTimeout(300);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray greeting = SessionHarness::greeting();
    QTRY_VERIFY_WITH_TIMEOUT(client->received().size() > greeting.size() && client->received().endsWith("\r\n"), Wait);
    const QByteArray once = client->received();
    QVERIFY2(once.mid(greeting.size()).startsWith("Qu/1.5 Error 10022/"), once.constData());
    // A time in which the line may not be told again.
    QTest::qWait(900);
    QCOMPARE(client->received(), once);
}

QTEST_GUILESS_MAIN(tst_TunnelFailures)
#include "tst_tunnel_failures.moc"
