// The two operations behind the buttons in every state of the session, and
// the fields read at the moment of use, on real sockets.
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "ProxyStandIn.h"
#include "SessionHarness.h"

#include <QTest>

#include <cerrno>

namespace {

constexpr int Wait = 5000;
constexpr int HeldConnectWait = 8000;
// A held proxy connection would come up at the next SYN retransmission (1 s
// after the first SYN); this long after release, none will come any more.
constexpr int HeldRetransmitWait = 1500;

using State = SessionHarness::State;

enum class Operation { StopAll, StartListening };

} // namespace

Q_DECLARE_METATYPE(Operation)

class tst_TunnelControls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void operationInEveryState_data();
    void operationInEveryState();
    void destinationEditedWhileProxyConnectionComesUp();
    void proxyEditedServesTheNextClient();
};

void tst_TunnelControls::operationInEveryState_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<Operation>("operation");
    const std::pair<State, const char *> states[] = {
        {State::Idle, "idle"},         {State::Listening, "listening"},       {State::Opening, "opening"},
        {State::Relaying, "relaying"}, {State::ProxyFailed, "proxy failed"},
    };
    for (const auto &[state, name] : states) {
        QTest::addRow("stopAll, %s", name) << state << Operation::StopAll;
        QTest::addRow("startListening, %s", name) << state << Operation::StartListening;
    }
}

// Both drop whatever is open, the client and the proxy connection alike (an
// attempt still under way too). stopAll leaves nothing listening and the flag
// as it was; startListening listens on the port text it is given, with the
// flag at 0, and serves the next client.
void tst_TunnelControls::operationInEveryState()
{
    QFETCH(State, state);
    QFETCH(Operation, operation);
    SessionHarness h;
    QCOMPARE(h.bringTo(state), QString());
    if (state == State::Idle) {
        h.listenPort = LoopbackListener::unusedPort();
        h.settings.listen = QString::number(h.listenPort);
    }
    const qint16 flagBefore = h.session.tunnelFlag();

    if (operation == Operation::StopAll)
        h.session.stopAll();
    else
        h.session.startListening(h.settings.listen);

    if (h.client)
        QTRY_VERIFY_WITH_TIMEOUT(h.client->peerEnded() || h.client->isClosed(), Wait);
    if (state == State::Relaying)
        QTRY_VERIFY_WITH_TIMEOUT(h.proxy.clientEnded(0), Wait);
    if (state == State::Opening) {
        h.proxy.releaseConnections();
        QTest::qWait(HeldRetransmitWait);
        QCOMPARE(h.proxy.connectionCount(), 0);
    }
    QCOMPARE(h.listeningFailures, QStringList());

    if (operation == Operation::StopAll) {
        QCOMPARE(h.session.tunnelFlag(), flagBefore);
        QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
        return;
    }
    QCOMPARE(h.session.tunnelFlag(), qint16(0));
    const qsizetype clientsBefore = h.proxy.connectionCount();
    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received().left(79), SessionHarness::greeting(), Wait);
    if (state != State::ProxyFailed)
        QTRY_COMPARE_WITH_TIMEOUT(h.proxy.connectionCount(), clientsBefore + 1, Wait);
}

// The destination fields are read when the proxy connection is up, not when
// the client arrived: an edit while the connection is under way is what the
// CONNECT request carries.
void tst_TunnelControls::destinationEditedWhileProxyConnectionComesUp()
{
    DestinationServer other(DestinationServer::Mode::Record);
    SessionHarness h;
    QCOMPARE(h.bringTo(State::Opening), QString());
    h.settings.dest = QStringLiteral("localhost");
    h.settings.destPort = QString::number(other.port());
    h.proxy.releaseConnections();

    QTRY_COMPARE_WITH_TIMEOUT(h.proxy.request(0), SessionHarness::connectRequest("localhost", other.port()),
                              HeldConnectWait);
    QTRY_COMPARE_WITH_TIMEOUT(other.connectionCount(), 1, Wait);
    QCOMPARE(h.destination.connectionCount(), 0);
}

// The proxy fields are read when a client is accepted: an edit while a client
// is served changes nothing for it, and the next client goes to the new proxy.
void tst_TunnelControls::proxyEditedServesTheNextClient()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = "HTTP/1.0 403 Forbidden\r\n\r\nfirst proxy";
    script.answerDelay = 300;
    SessionHarness h;
    h.proxy.setScript(script);
    script.answer = "HTTP/1.0 403 Forbidden\r\n\r\nsecond proxy";
    script.answerDelay = 0;
    ProxyStandIn second(script);
    QCOMPARE(h.startListening(), QString());

    LoopbackSocket *first = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(first->received(), SessionHarness::greeting(), Wait);
    h.settings.proxy = QStringLiteral("localhost");
    h.settings.proxyPort = QString::number(second.port());
    QTRY_VERIFY_WITH_TIMEOUT(first->peerEnded(), Wait);
    QCOMPARE(first->received(), SessionHarness::greeting() + h.proxy.script().answer);

    LoopbackSocket *next = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(next->peerEnded(), Wait);
    QCOMPARE(next->received(), SessionHarness::greeting() + second.script().answer);
    QCOMPARE(h.proxy.connectionCount(), 1);
    QCOMPARE(second.connectionCount(), 1);
}

QTEST_GUILESS_MAIN(tst_TunnelControls)
#include "tst_tunnel_controls.moc"
