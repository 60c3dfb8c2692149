// The engine's proxy stage with a proxy that asks who we are, against
// scripted sockets: the first request alone, the client's early bytes held
// until the final 200, the next leg on the same connection or on a new one,
// the window's way of telling a --listen client, and no leg in the log.
#include "AuthenticatingHandshake.h"
#include "EditableTunnelSettings.h"
#include "Journal.h"
#include "RecordingLog.h"
#include "ScriptedEventSocket.h"
#include "TunnelRelay.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QByteArray User = "alice";
const QByteArray Password = "s3cret:pass word";
const QByteArray Early = "SSH-2.0-early\r\n";
const QByteArray Challenge = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";
const QByteArray Accepted = "HTTP/1.1 200 Connection established\r\n\r\n";

// One tunnel through the engine with an AuthenticatingHandshake for Basic.
struct StageRig {
    Journal journal;
    EditableTunnelSettings settings{journal};
    RecordingLog log{journal};
    ScriptedEventSocket client{"In", journal};
    ScriptedEventSocket proxy{"Out", journal};
    TunnelRelay relay;

    // The window's policy with the stage, telling the client or not; or
    // the policy given (made with the stage).
    explicit StageRig(bool tellClient) : StageRig(PolicyWith([tellClient](TunnelPolicy::StageMaker makeStage) {
        TunnelPolicy policy = TunnelPolicy::window();
        policy.tellClient = tellClient;
        policy.makeStage = std::move(makeStage);
        return policy;
    }))
    {
    }
    using PolicyWith = std::function<TunnelPolicy(TunnelPolicy::StageMaker)>;
    explicit StageRig(const PolicyWith &policyWith)
        : relay(settings, &client, &proxy, &log, policyWith([this](const ProxyEndpoint &) {
              ProxyAuthSettings auth;
              auth.schemes = ProxyAuthSettings::Basic;
              auth.credentials = ProxyCredentials(User, Password);
              return new AuthenticatingHandshake(settings.dest, settings.destPort, settings.proxy,
                                                 QStringLiteral("proxy ") + settings.proxy, auth);
          }))
    {
    }

    QByteArray firstLeg() const { return "CONNECT " + authority() + " HTTP/1.0\r\n\r\n"; }
    QByteArray secondLeg() const
    {
        return "CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority()
               + "\r\nProxy-Authorization: Basic " + (User + ':' + Password).toBase64() + "\r\n\r\n";
    }
    QByteArray authority() const { return (settings.dest + QLatin1Char(':') + settings.destPort).toLatin1(); }
};

} // namespace

class tst_RelayStage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondLeg_data();
    void secondLeg();
    void refusalToldInTheErrorLine();
    void refusalEndsAPlainClient();
    void refusalEndsAListenClientAfterItsLine();
    void ownClosingPairJoinsTheBudget();
};

void tst_RelayStage::secondLeg_data()
{
    QTest::addColumn<QByteArray>("answer407");
    QTest::addColumn<bool>("newConnection");
    QTest::addColumn<bool>("tellClient");
    const QByteArray status = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    const QByteArray kept = status + Challenge + "Content-Length: 5\r\n\r\nhello";
    const QByteArray chunked = status + Challenge + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const QByteArray closing = status + Challenge + "Connection: close\r\nContent-Length: 5\r\n\r\nhello";
    QTest::newRow("kept, Content-Length body") << kept << false << false;
    QTest::newRow("kept, chunked body") << chunked << false << false;
    QTest::newRow("kept, chunked body, client told") << chunked << false << true;
    QTest::newRow("Connection: close") << closing << true << false;
    QTest::newRow("Connection: close, client told") << closing << true << true;
    QTest::newRow("HTTP/1.0 without keep-alive")
        << QByteArray("HTTP/1.0 407 Auth\r\n" + Challenge + "Content-Length: 0\r\n\r\n") << true << false;
}

void tst_RelayStage::secondLeg()
{
    QFETCH(QByteArray, answer407);
    QFETCH(bool, newConnection);
    QFETCH(bool, tellClient);
    StageRig rig(tellClient);
    QSignalSpy up(&rig.relay, &TunnelRelay::tunnelUp);
    rig.relay.connectProxy();
    rig.client.raiseDataArrival(Early);
    rig.proxy.raiseConnected();
    QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg());

    rig.journal.take();
    rig.proxy.raiseDataArrival(answer407);
    QStringList steps = rig.journal.take();
    // The client never gets the 407 leg, and neither does the log.
    for (const QString &step : steps)
        QVERIFY2(!step.startsWith(QLatin1String("Log.serverData")), qPrintable(step));
    if (newConnection) {
        // The old connection closed, a new one to the same proxy; the leg
        // goes out once it is up, and the tunnel has not begun again.
        QVERIFY2(steps.contains(QStringLiteral("Out.close")), qPrintable(steps.join(u'\n')));
        QVERIFY2(steps.contains(QStringLiteral("Out.connect proxy.invalid:3128")), qPrintable(steps.join(u'\n')));
        QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg());
        rig.proxy.raiseConnected();
        QVERIFY(!rig.journal.peek().contains(QStringLiteral("Log.tunnelStarted")));
    }
    QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg() + rig.secondLeg());
    QCOMPARE(rig.client.sentBytes(), QByteArray());
    QCOMPARE(up.count(), 0);

    rig.proxy.raiseDataArrival(Accepted + "SSH-2.0-server\r\n");
    QCOMPARE(up.count(), 1);
    // The early bytes only now, right after the 200.
    QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg() + rig.secondLeg() + Early);
    QCOMPARE(rig.client.sentBytes(), (tellClient ? Accepted : QByteArray()) + "SSH-2.0-server\r\n");
    // The log has the proxy's answers and the client's bytes; never a request.
    const QString all = rig.journal.peek().join(u'\n');
    QVERIFY2(all.contains(QStringLiteral("Log.clientData ") + Journal::bytesText(Early)), qPrintable(all));
    for (const QString &step : rig.journal.take()) {
        if (step.startsWith(QLatin1String("Log.")))
            QVERIFY2(!step.contains(QLatin1String("CONNECT")) && !step.contains(QLatin1String("Authorization")),
                     qPrintable(step));
    }
}

// The window's way for --listen: the error line, the client keeps its
// connection until it goes, and the end says the proxy had failed.
void tst_RelayStage::refusalToldInTheErrorLine()
{
    StageRig rig(true);
    QSignalSpy failed(&rig.relay, &TunnelRelay::proxyFailed);
    QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
    rig.relay.connectProxy();
    rig.proxy.raiseConnected();
    const QByteArray answer407 = "HTTP/1.1 407 Auth\r\n" + Challenge + "Content-Length: 0\r\n\r\n";
    rig.proxy.raiseDataArrival(answer407);
    rig.proxy.raiseDataArrival(answer407);
    const QString message = QStringLiteral("proxy proxy.invalid refused the credentials of \"alice\" (Basic)");
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), message);
    QCOMPARE(rig.client.sentBytes(), "Qu/1.5 Error 10013/" + message.toLatin1() + "\r\n");
    QCOMPARE(ended.count(), 0);
    rig.client.raiseDataArrival("dropped");
    QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg() + rig.secondLeg());
    rig.client.raiseClosed();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().reason, TunnelRelay::Reason::ClientClosedAfterProxyFailure);
}

// Without telling the client (--stdio, --raw): the tunnel ends with the
// proxy's failure and its message.
void tst_RelayStage::refusalEndsAPlainClient()
{
    StageRig rig(false);
    QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
    rig.relay.connectProxy();
    rig.client.raiseDataArrival(Early);
    rig.proxy.raiseConnected();
    rig.proxy.raiseDataArrival("HTTP/1.1 403 Forbidden\r\n\r\n");
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().reason, TunnelRelay::Reason::ProxyFailed);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().message, QStringLiteral("proxy answered \"HTTP/1.1 403 Forbidden\""));
    QCOMPARE(rig.proxy.sentBytes(), rig.firstLeg());
    QCOMPARE(rig.client.sentBytes(), QByteArray());
}

// --listen's way: the error line, then the client's connection ends in
// order once the line is out (a graceful close, no reset), and the end is
// the proxy's failure with its message.
void tst_RelayStage::refusalEndsAListenClientAfterItsLine()
{
    StageRig rig(StageRig::PolicyWith([](TunnelPolicy::StageMaker makeStage) {
        return TunnelPolicy::listen(std::move(makeStage), QStringLiteral("proxy proxy.invalid"), TimeLimits{});
    }));
    QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
    rig.relay.connectProxy();
    rig.proxy.raiseConnected();
    const QByteArray answer407 = "HTTP/1.1 407 Auth\r\n" + Challenge + "Content-Length: 0\r\n\r\n";
    rig.client.setBytesToWrite(1);
    rig.journal.take();
    rig.proxy.raiseDataArrival(answer407);
    rig.proxy.raiseDataArrival(answer407);
    const QString message = QStringLiteral("proxy proxy.invalid refused the credentials of \"alice\" (Basic)");
    QCOMPARE(rig.client.sentBytes(), "Qu/1.5 Error 10013/" + message.toLatin1() + "\r\n");
    // Not before the line is delivered.
    QCOMPARE(ended.count(), 0);
    QVERIFY(!rig.journal.peek().contains(QStringLiteral("In.close")));
    rig.client.setBytesToWrite(0);
    rig.client.raiseSendProgress(0);
    QCOMPARE(ended.count(), 1);
    const QStringList steps = rig.journal.take();
    QVERIFY2(steps.contains(QStringLiteral("In.close")) && !steps.contains(QStringLiteral("In.abort")),
             qPrintable(steps.join(u'\n')));
    const TunnelEnd end = ended.at(0).at(0).value<TunnelEnd>();
    QCOMPARE(end.reason, TunnelRelay::Reason::ProxyFailed);
    QCOMPARE(end.message, message);
}

// An engine that carries its own connections (an owner of several tunnels)
// goes on as a closing pair after the proxy side's end, as a member of the
// program's closing budget until the client ends too; its end then tells
// both ways' bytes, the pair's included.
void tst_RelayStage::ownClosingPairJoinsTheBudget()
{
    ClosingBudget budget;
    StageRig rig(StageRig::PolicyWith([&budget](TunnelPolicy::StageMaker makeStage) {
        TunnelPolicy policy =
            TunnelPolicy::listen(std::move(makeStage), QStringLiteral("proxy proxy.invalid"), TimeLimits{});
        policy.closingBudget = &budget;
        return policy;
    }));
    QSignalSpy ended(&rig.relay, &TunnelRelay::ended);
    rig.relay.connectProxy();
    rig.proxy.raiseConnected();
    rig.proxy.raiseDataArrival(Accepted + "reply");
    rig.proxy.raiseClosed();
    QCOMPARE(budget.memberCount(), qsizetype(1));
    rig.client.raiseDataArrival("more");
    QCOMPARE(ended.count(), 0);
    rig.client.raiseClosed();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(budget.memberCount(), qsizetype(0));
    const TunnelEnd end = ended.at(0).at(0).value<TunnelEnd>();
    QCOMPARE(end.reason, TunnelRelay::Reason::ProxyClosed);
    QCOMPARE(end.clientToProxy, qint64(4));
    QCOMPARE(end.proxyToClient, qint64(Accepted.size() + 5));
}

QTEST_GUILESS_MAIN(tst_RelayStage)
#include "tst_relaystage.moc"
