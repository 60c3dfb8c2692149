// The tunnel session's steps, one handling at a time, against scripted sockets:
// which operations run, on which socket, in which order, interleaved with the
// settings reads, the log moments and the relay gate.
#include "SessionRig.h"
#include "TunnelMessages.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Taken from the session, so the rows that use the names follow a changed mark. The rows of
// flowControlResumes_data() spell the low mark out in digits and are tied to it by a
// static_assert.
constexpr qint64 High = TunnelSession::HighWaterMark;
constexpr qint64 Low = TunnelSession::LowWaterMark;

// Built with the same functions the session sends with, so these tests check when a text goes out;
// its bytes are the matter of the TunnelMessages test.
QString greetingSent()
{
    return QStringLiteral("In.send ") + Journal::bytesText(TunnelMessages::greetingText());
}

// The defaults are what the session reads from the rig's settings as long as a test leaves them
// alone.
QString connectRequestSent(const QString &host = QStringLiteral("dest.invalid"),
                           const QString &port = QStringLiteral("443"))
{
    return QStringLiteral("Out.send ") + Journal::bytesText(TunnelMessages::connectRequestText(host, port));
}

QString reportSent(qint16 number, const QString &description)
{
    return QStringLiteral("In.send ") + Journal::bytesText(TunnelMessages::errorReportText(number, description));
}

// The proxy-connected handling up to and including the opening of the gate.
QStringList tunnelStartSteps(const QString &host = QStringLiteral("dest.invalid"),
                             const QString &port = QStringLiteral("443"))
{
    return {QStringLiteral("Log.tunnelStarted"), QStringLiteral("Read txtDest"), QStringLiteral("Read txtDestPort"),
            connectRequestSent(host, port), QStringLiteral("flag 1")};
}

// A client chunk sent to the proxy, then logged.
QStringList clientBytesForwarded(const QByteArray &chunk)
{
    return {QStringLiteral("Out.send ") + Journal::bytesText(chunk),
            QStringLiteral("Log.clientData ") + Journal::bytesText(chunk)};
}

// The client's side first, then the proxy's. The journal is compared as an ordered list, so
// swapping the two closes fails the tests.
const QStringList CloseBoth{QStringLiteral("In.close"), QStringLiteral("Out.close")};

} // namespace

class TestTunnelSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stepOrder_data();
    void stepOrder();

    void flagIsZeroBeforeAnything();

    void listenerRequest_data();
    void listenerRequest();
    void waitingClientServedOnceTunnelIsUp();

    void endReason_data();
    void endReason();
    void silentHalfCloseEndsWithItsReason();
    void programEndingIsItsOwnReason();
    void tunnelEndedCountsBytesEachWay();
    void noTunnelEndedWithoutAClient();

    void earlyClientBytesFollowConnectRequest();
    void heldBytesOfReleasedClientNeverReachNextTunnel_data();
    void heldBytesOfReleasedClientNeverReachNextTunnel();
    void clientEndInOpeningPassedOnAfterHeldBytes();
    void halfClosedClientGetsWholeReply();
    void halfCloseIdleTimeoutReleasesClient_data();
    void halfCloseIdleTimeoutReleasesClient();
    void halfCloseWaitsWhileSomethingIsQueued_data();
    void halfCloseWaitsWhileSomethingIsQueued();
    void staleHalfCloseTimerSparesNextClient();

    void flowControlPauses_data();
    void flowControlPauses();
    void flowControlResumes_data();
    void flowControlResumes();
    void heldBytesOverHighWaterMarkPauseClient_data();
    void heldBytesOverHighWaterMarkPauseClient();
    void heldBytesSentResumeOnlyOnceProxyQueueDrains();
    void proxyErrorResumesClientHeldBack();

    void listenPortText_data();
    void listenPortText();
    void listenFailureReported();
    void listenAgainFailureReported();
    void listenAgainOutOfDescriptorsToldOnce();

    void settingsReadAtMomentOfUse();
};

// Each row is one action in one state, with the whole list of steps it may cause and the flag
// afterwards. "flag 0" stands among the steps where the flag was 1 before; starting from Idle or
// Opening, where it is 0 already, records no such step.
void TestTunnelSession::stepOrder_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("flagAfter");

    // Both sockets are closed before the port is set, and the port is set before listening starts.
    const QStringList listen1080{QStringLiteral("In.close"), QStringLiteral("Out.close"),
                                 QStringLiteral("In.localPort 1080"), QStringLiteral("In.listen")};
    const QStringList flag0ThenListen1080 = QStringList{QStringLiteral("flag 0")} + listen1080;

    QTest::newRow("startListening in Idle") << "Idle" << "startListening 1080" << listen1080 << 0;
    QTest::newRow("startListening in Opening") << "Opening" << "startListening 1080" << listen1080 << 0;
    // Port 2000 in place of the 1080 of the other rows shows that the number comes from the call.
    QTest::newRow("startListening in Relaying: gate closed first, then both closed")
        << "Relaying" << "startListening 2000"
        << QStringList{"flag 0", "In.close", "Out.close", "In.localPort 2000", "In.listen"} << 0;
    QTest::newRow("startListening in Proxy failed (flag 1)")
        << "Proxy failed (flag 1)" << "startListening 1080" << flag0ThenListen1080 << 0;
    QTest::newRow("startListening in Half-closed") << "Half-closed" << "startListening 1080" << flag0ThenListen1080 << 0;
    // stopAll() had left the flag at 1, so it is this start that lowers it, although no tunnel is
    // up any more.
    QTest::newRow("startListening after stopAll in Relaying")
        << "Idle after stopAll in Relaying" << "startListening 1080" << flag0ThenListen1080 << 0;
    // The bad text does not spare the running tunnel: gate and sockets are closed all the same,
    // then the failure is reported, and neither In.localPort nor In.listen follows.
    QTest::newRow("startListening with an unusable port text in Relaying")
        << "Relaying" << "startListening abc" << QStringList{"flag 0", "In.close", "Out.close", "listeningFailed abc"}
        << 0;

    QTest::newRow("stopAll in Idle") << "Idle" << "stopAll" << CloseBoth << 0;
    QTest::newRow("stopAll in Listening") << "Listening" << "stopAll" << CloseBoth << 0;
    QTest::newRow("stopAll in Opening") << "Opening" << "stopAll" << CloseBoth << 0;
    // The flag outlives the tunnel here, so a flag of 1 does not prove that one is running. The
    // next startListening() puts it back to 0.
    QTest::newRow("stopAll in Relaying leaves the flag at 1") << "Relaying" << "stopAll" << CloseBoth << 1;
    QTest::newRow("stopAll in Proxy failed (flag 1)") << "Proxy failed (flag 1)" << "stopAll" << CloseBoth << 1;

    // The listening socket is closed and then takes over the connection itself. The greeting goes
    // out before the proxy's address is read, and the log entry comes last, once the connection to
    // the proxy has been started.
    QTest::newRow("connection request in Listening")
        << "Listening" << "In.connectionRequest 7"
        << QStringList{"In.close",
                       "In.accept 7",
                       greetingSent(),
                       "Read txtProxy",
                       "Read txtProxyPort",
                       "Out.connect proxy.invalid:3128",
                       "Log.clientAccepted client.test 127.0.0.1 7"}
        << 0;
    // The lowest 32-bit number: the id must reach both the accept and the log with its sign.
    QTest::newRow("connection request with a negative id")
        << "Listening" << "In.connectionRequest -2147483648"
        << QStringList{"In.close",
                       "In.accept -2147483648",
                       greetingSent(),
                       "Read txtProxy",
                       "Read txtProxyPort",
                       "Out.connect proxy.invalid:3128",
                       "Log.clientAccepted client.test 127.0.0.1 -2147483648"}
        << 0;

    // The bytes are taken off the socket but neither sent nor logged yet; both happen once the
    // proxy is connected.
    QTest::newRow("client data in Opening is held back") << "Opening" << "In.data hello" << QStringList{"In.getData"}
                                                         << 0;
    QTest::newRow("client data in Relaying: forwarded, then logged")
        << "Relaying" << "In.data hello\r\n"
        << QStringList{"In.getData", "Out.send hello\\r\\n", "Log.clientData hello\\r\\n"} << 1;
    // In.getData still runs, so the client's bytes do not pile up in its socket after the proxy
    // has failed.
    QTest::newRow("client data in Proxy failed (flag 0) is discarded")
        << "Proxy failed (flag 0)" << "In.data hello" << QStringList{"In.getData"} << 0;
    // A flag of 1 is not enough to forward: the failed proxy counts for more, so nothing is sent
    // even though the gate was never closed.
    QTest::newRow("client data in Proxy failed (flag 1) is discarded and not logged")
        << "Proxy failed (flag 1)" << "In.data hello" << QStringList{"In.getData"} << 1;

    QTest::newRow("proxy connected in Opening") << "Opening" << "Out.connected" << tunnelStartSteps() << 1;
    // The end is passed on after the CONNECT request; shutting the sending side down any earlier
    // would leave no way to send it.
    QTest::newRow("proxy connected after the client's end in Opening")
        << "Opening, client ended" << "Out.connected" << tunnelStartSteps() + QStringList{"Out.shutdownWrite"} << 1;

    QTest::newRow("proxy data in Relaying: forwarded, then logged")
        << "Relaying" << "Out.data HTTP/1.0 200 OK\r\n\r\n"
        << QStringList{"Out.getData", "In.send HTTP/1.0 200 OK\\r\\n\\r\\n", "Log.serverData HTTP/1.0 200 OK\\r\\n\\r\\n"}
        << 1;
    // The client's end shuts one direction only. Replies go on being sent and logged as before.
    QTest::newRow("proxy data to a half-closed client")
        << "Half-closed" << "Out.data late" << QStringList{"Out.getData", "In.send late", "Log.serverData late"} << 1;

    // No step at all, yet the end is remembered: the row for a proxy connected after the client's
    // end shows it being passed on later.
    QTest::newRow("client end in Opening waits for the tunnel") << "Opening" << "In.closed" << QStringList{} << 0;
    QTest::newRow("client end in Relaying is passed on to the proxy")
        << "Relaying" << "In.closed" << QStringList{"Out.shutdownWrite"} << 1;
    // With the proxy gone there is nobody to pass the end on to and no reply to wait for, so both
    // sockets are closed instead of being left half open.
    QTest::newRow("client end in Proxy failed (flag 0) releases it at once")
        << "Proxy failed (flag 0)" << "In.closed" << CloseBoth << 0;
    QTest::newRow("client end in Proxy failed (flag 1) releases it at once")
        << "Proxy failed (flag 1)" << "In.closed" << CloseBoth << 1;

    // A reset differs from an orderly end: the client can receive nothing more, so the tunnel is
    // not kept for a reply in any of these three states.
    QTest::newRow("client reset in Opening") << "Opening" << "In.error 10054 Connection reset by peer" << CloseBoth << 0;
    QTest::newRow("client reset in Relaying") << "Relaying" << "In.error 10054 Connection reset by peer" << CloseBoth
                                              << 1;
    QTest::newRow("client reset in Half-closed")
        << "Half-closed" << "In.error 10054 Connection reset by peer" << CloseBoth << 1;

    // The one row in which the session listens again by itself. In.listen comes without
    // In.localPort, so the port set earlier is used again, and the flag drops last, after the log
    // entry.
    QTest::newRow("proxy close in Relaying: both closed, listen, stopped, flag 0")
        << "Relaying" << "Out.closed" << QStringList{"In.close", "Out.close", "In.listen", "Log.tunnelStopped", "flag 0"}
        << 0;
    // The same event as in the row above, but the client had ended first: no new listening, no
    // Log.tunnelStopped, and the flag stays at 1.
    QTest::newRow("proxy close after the client's end: client-close handling")
        << "Half-closed" << "Out.closed" << CloseBoth << 1;

    // Neither socket is closed, so the client can still read the report. Its own end or reset, or
    // a stop, releases it later.
    QTest::newRow("proxy error in Opening: only the report")
        << "Opening" << "Out.error 10061 Connection refused"
        << QStringList{reportSent(SocketError::ConnectionRefused, QStringLiteral("Connection refused"))} << 0;
    // The flag keeps its 1 after the failure; the session has to remember the failure apart from
    // it.
    QTest::newRow("proxy error in Relaying: only the report")
        << "Relaying" << "Out.error 10054 Connection reset by peer"
        << QStringList{reportSent(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"))} << 1;
    // This client has already sent its end, so no later In.closed would release it. The error
    // handling has to do so, after the report.
    QTest::newRow("proxy error after the client's end in Opening: report, then release")
        << "Opening, client ended" << "Out.error 10060 Connection timed out"
        << QStringList{reportSent(SocketError::TimedOut, QStringLiteral("Connection timed out")), "In.close",
                       "Out.close"}
        << 0;
    QTest::newRow("proxy error in Half-closed: report, then release")
        << "Half-closed" << "Out.error 10054 Connection reset by peer"
        << QStringList{reportSent(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer")), "In.close",
                       "Out.close"}
        << 1;
}

void TestTunnelSession::endReason_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("action");
    QTest::addColumn<TunnelRelay::Reason>("reason");

    using R = TunnelRelay::Reason;
    QTest::newRow("proxy closes while relaying") << "Relaying" << "Out.closed" << R::ProxyClosed;
    // The same Out.closed as in the row above it; what decides the reason is whether the client
    // had ended before.
    QTest::newRow("proxy closes after the client's end") << "Half-closed" << "Out.closed" << R::ClientClosed;
    QTest::newRow("client ends after a failed proxy connection")
        << "Proxy failed (flag 0)" << "In.closed" << R::ClientClosedAfterProxyFailure;
    QTest::newRow("client ends after the tunnel broke")
        << "Proxy failed (flag 1)" << "In.closed" << R::ClientClosedAfterProxyFailure;
    // The failure came after the client's end, and yet the reason names it, so it can be told from
    // a reply that ended in the normal way.
    QTest::newRow("half-closed client's proxy fails")
        << "Half-closed" << "Out.error 10054 Connection reset by peer" << R::ClientClosedAfterProxyFailure;
    QTest::newRow("client reset") << "Relaying" << "In.error 10054 Connection reset by peer" << R::ClientFailed;
    QTest::newRow("Disconnect") << "Relaying" << "stopAll" << R::Stopped;
    // Starting anew over a client that is still being served ends that tunnel like stopAll() does,
    // even while the proxy is not connected yet.
    QTest::newRow("Connect again") << "Opening" << "startListening 1080" << R::Stopped;
}

// Every end of a tunnel reaches the engine's one finish with its reason.
void TestTunnelSession::endReason()
{
    QFETCH(QString, from);
    QFETCH(QString, action);
    QFETCH(TunnelRelay::Reason, reason);

    SessionRig rig;
    QVERIFY2(rig.enter(from), qPrintable(from));
    QSignalSpy ended(&rig.session, &TunnelSession::tunnelEnded);
    QVERIFY2(rig.perform(action), qPrintable(action));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().reason, reason);
    QCOMPARE(rig.session.lastEndReason(), reason);
}

void TestTunnelSession::silentHalfCloseEndsWithItsReason()
{
    SessionRig rig;
    rig.session.setHalfCloseIdleTimeout(0);
    QVERIFY(rig.enter(QStringLiteral("Half-closed")));
    QSignalSpy ended(&rig.session, &TunnelSession::tunnelEnded);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 2000);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().reason, TunnelRelay::Reason::HalfCloseSilence);
    QCOMPARE(rig.journal.take(), (QStringList{"In.abort", "Out.abort"}));
}

void TestTunnelSession::programEndingIsItsOwnReason()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    // Ends the tunnel by a reset on both sides at once, with a reason of its own that keeps it
    // apart from a user's stop.
    rig.session.abortBoth();
    QCOMPARE(rig.session.lastEndReason(), TunnelRelay::Reason::ProgramEnding);
    QCOMPARE(rig.journal.take(), (QStringList{"In.abort", "Out.abort"}));
}

void TestTunnelSession::tunnelEndedCountsBytesEachWay()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    QSignalSpy ended(&rig.session, &TunnelSession::tunnelEnded);
    QVERIFY(rig.perform(QStringLiteral("In.data held")));
    QVERIFY(rig.perform(QStringLiteral("Out.connected")));
    QVERIFY(rig.perform(QStringLiteral("In.data hello")));
    QVERIFY(rig.perform(QStringLiteral("Out.data abc")));
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().clientToProxy, qint64(9));
    QCOMPARE(ended.at(0).at(0).value<TunnelEnd>().proxyToClient, qint64(3));
}

void TestTunnelSession::noTunnelEndedWithoutAClient()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Listening")));
    QSignalSpy ended(&rig.session, &TunnelSession::tunnelEnded);
    rig.session.stopAll();
    QCOMPARE(ended.size(), 0);
    QCOMPARE(rig.session.lastEndReason(), TunnelRelay::Reason::Stopped);
}

void TestTunnelSession::stepOrder()
{
    QFETCH(QString, from);
    QFETCH(QString, action);
    QFETCH(QStringList, steps);
    QFETCH(int, flagAfter);

    SessionRig rig;
    QVERIFY2(rig.enter(from), qPrintable(from));
    QVERIFY2(rig.perform(action), qPrintable(action));
    QCOMPARE(rig.journal.take(), steps);
    QCOMPARE(int(rig.session.tunnelFlag()), flagAfter);
}

void TestTunnelSession::listenerRequest_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("flagAfter");

    const QStringList served{"Listener.take 8",
                             "In.accept 8",
                             greetingSent(),
                             "Read txtProxy",
                             "Read txtProxyPort",
                             "Out.connect proxy.invalid:3128",
                             "Log.clientAccepted client.test 127.0.0.1 8"};
    QTest::newRow("the first client is carried by the client socket") << "Listening" << served << 0;
    QTest::newRow("another client while one is connected is refused") << "Relaying" << QStringList{"Listener.refuse 8"}
                                                                      << 1;
    QTest::newRow("another client while one waits for its tunnel is refused")
        << "Opening" << QStringList{"Listener.refuse 8"} << 0;
    QTest::newRow("another client while one is served after a failed proxy is refused")
        << "Proxy failed (flag 1)" << QStringList{"Listener.refuse 8"} << 1;
    // The one before has sent its end: its pair goes on by itself, and the
    // client socket is free for the new one at once.
    QTest::newRow("a client after the one before has ended its stream is served")
        << "Half-closed" << QStringList{"In.close", "Out.close", "flag 0"} + served << 0;
    QTest::newRow("a client after the one before has gone is served") << "Idle after the client's end" << served << 0;
    // Its proxy connection is still being made, so its pair cannot go on by
    // itself yet: the new client waits, neither refused nor served.
    QTest::newRow("a client after the one before ended while its tunnel is made waits")
        << "Opening, client ended" << QStringList{} << 0;
}

// With a listener of its own (the command's --keep-listening), whether a
// client that comes is served, refused or kept waiting depends on the one
// before it; a refused client costs nothing but its reset.
void TestTunnelSession::listenerRequest()
{
    QFETCH(QString, from);
    QFETCH(QStringList, steps);
    QFETCH(int, flagAfter);

    SessionRig rig;
    rig.keepListening();
    const bool clientGone = from == QLatin1String("Idle after the client's end");
    QVERIFY2(rig.enter(clientGone ? QStringLiteral("Relaying") : from), qPrintable(from));
    if (clientGone) {
        QVERIFY(rig.perform(QStringLiteral("In.error 10054 Connection reset by peer")));
        rig.journal.take();
    }
    QSignalSpy accepted(&rig.session, &TunnelSession::clientAccepted);
    QVERIFY(rig.perform(QStringLiteral("Listener.connectionRequest 8")));
    QCOMPARE(rig.journal.take(), steps);
    QCOMPARE(int(rig.session.tunnelFlag()), flagAfter);
    QCOMPARE(accepted.size(), steps.contains(QStringLiteral("In.accept 8")) ? 1 : 0);
    // Nothing of a refused or waiting client follows later on its own.
    QTest::qWait(50);
    QCOMPARE(rig.journal.take(), QStringList{});
}

// The client that waited is served as soon as the tunnel of the one before
// it is up and can go on by itself.
void TestTunnelSession::waitingClientServedOnceTunnelIsUp()
{
    SessionRig rig;
    rig.keepListening();
    QVERIFY(rig.enter(QStringLiteral("Opening, client ended")));
    QVERIFY(rig.perform(QStringLiteral("Listener.connectionRequest 8")));
    QCOMPARE(rig.journal.take(), QStringList{});
    QVERIFY(rig.perform(QStringLiteral("Out.connected")));
    QCOMPARE(rig.journal.take(), tunnelStartSteps() + QStringList{"Out.shutdownWrite"});
    QTRY_VERIFY_WITH_TIMEOUT(rig.journal.peek().contains(QStringLiteral("In.accept 8")), 2000);
    const QStringList steps = rig.journal.take();
    QCOMPARE(steps.mid(steps.indexOf(QStringLiteral("Listener.take 8"))),
             (QStringList{"Listener.take 8", "In.accept 8", greetingSent(), "Read txtProxy", "Read txtProxyPort",
                          "Out.connect proxy.invalid:3128", "Log.clientAccepted client.test 127.0.0.1 8"}));
    QCOMPARE(rig.in->connectionCount(), 2);
    QVERIFY(rig.in->connection(0).peerEnded);
}

void TestTunnelSession::flagIsZeroBeforeAnything()
{
    SessionRig rig;
    QCOMPARE(int(rig.session.tunnelFlag()), 0);
    // Building the session reads no setting, touches no socket and logs nothing.
    QCOMPARE(rig.journal.take(), QStringList{});
}

// A client that speaks first (an SSH version line, a TLS hello) must not lose
// those bytes, and the proxy must see nothing before the CONNECT request.
void TestTunnelSession::earlyClientBytesFollowConnectRequest()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));

    const QByteArray versionLine("SSH-2.0-OpenSSH_9.2\r\n");
    // The length is given because the first byte is zero; without it the literal would be taken as
    // an empty string.
    const QByteArray binary("\x00\xff\x16\x03", 4);
    rig.in->raiseDataArrival(versionLine);
    rig.in->raiseDataArrival(binary);
    QCOMPARE(rig.journal.take(), (QStringList{"In.getData", "In.getData"}));
    QCOMPARE(rig.out->sentBytes(), QByteArray());

    rig.out->raiseConnected();
    const QByteArray held = versionLine + binary;
    // The two chunks go out joined, as one send and one log entry, directly after the gate opens
    // and in the order they came.
    QCOMPARE(rig.journal.take(), tunnelStartSteps() + clientBytesForwarded(held));
    QCOMPARE(rig.out->sentBytes(),
             TunnelMessages::connectRequestText(QStringLiteral("dest.invalid"), QStringLiteral("443")) + held);

    // Once the held bytes are out, later data takes the direct way and is neither held nor sent
    // twice.
    QVERIFY(rig.perform(QStringLiteral("In.data next")));
    QCOMPARE(rig.journal.take(), (QStringList{"In.getData", "Out.send next", "Log.clientData next"}));
}

// Four ways for a client to go while its early bytes are still held. Each row lists the actions
// and the steps they must leave, and the held bytes are in none of them.
void TestTunnelSession::heldBytesOfReleasedClientNeverReachNextTunnel_data()
{
    QTest::addColumn<QStringList>("release");
    QTest::addColumn<QStringList>("releaseSteps");

    const QString report = reportSent(SocketError::ConnectionRefused, QStringLiteral("Connection refused"));
    // The error alone does not release the client. What it sends afterwards is read and dropped,
    // and its end then closes both sockets.
    QTest::newRow("proxy error, then client end")
        << QStringList{"Out.error 10061 Connection refused", "In.data late", "In.closed"}
        << QStringList{report, "In.getData", "In.close", "Out.close"};
    QTest::newRow("client reset") << QStringList{"In.error 10054 Connection reset by peer"} << CloseBoth;
    QTest::newRow("stopAll") << QStringList{"stopAll"} << CloseBoth;
    QTest::newRow("startListening") << QStringList{"startListening 1080"}
                                    << QStringList{"In.close", "Out.close", "In.localPort 1080", "In.listen"};
}

void TestTunnelSession::heldBytesOfReleasedClientNeverReachNextTunnel()
{
    QFETCH(QStringList, release);
    QFETCH(QStringList, releaseSteps);

    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    QVERIFY(rig.perform(QStringLiteral("In.data early")));
    rig.journal.take();
    for (const QString &action : release)
        QVERIFY2(rig.perform(action), qPrintable(action));
    QCOMPARE(rig.journal.take(), releaseSteps);
    QCOMPARE(int(rig.session.tunnelFlag()), 0);

    rig.session.startListening(QStringLiteral("1080"));
    // A second client, with id 8, on the same session and the same two sockets, so anything left
    // over from the first would show.
    rig.in->raiseConnectionRequest(8);
    rig.journal.take();
    rig.out->raiseConnected();
    // Exactly the opening steps: a held byte left over would add an Out.send and a log entry
    // behind "flag 1".
    QCOMPARE(rig.journal.take(), tunnelStartSteps());
    QVERIFY(!rig.out->sentBytes().contains("early"));
    QVERIFY(!rig.in->sentBytes().contains("early"));
}

// A client that sends its whole request and its end of stream before the
// proxy connection is up still gets the request through and the reply back.
void TestTunnelSession::clientEndInOpeningPassedOnAfterHeldBytes()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));

    QVERIFY(rig.perform(QStringLiteral("In.data GET / HTTP/1.0\r\n\r\n")));
    QVERIFY(rig.perform(QStringLiteral("In.closed")));
    // Just the read is recorded. The client's end leaves no step while there is no proxy to pass
    // it on to.
    QCOMPARE(rig.journal.take(), QStringList{"In.getData"});

    QVERIFY(rig.perform(QStringLiteral("Out.connected")));
    // Request, held bytes, end of stream: the end has to come last, for nothing can be sent to the
    // proxy after it.
    QCOMPARE(rig.journal.take(), tunnelStartSteps() + clientBytesForwarded("GET / HTTP/1.0\r\n\r\n") +
                                     QStringList{"Out.shutdownWrite"});

    QVERIFY(rig.perform(QStringLiteral("Out.data HTTP/1.0 200 OK\r\n\r\nbody")));
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    QCOMPARE(rig.journal.take(),
             (QStringList{"Out.getData", "In.send HTTP/1.0 200 OK\\r\\n\\r\\nbody",
                          "Log.serverData HTTP/1.0 200 OK\\r\\n\\r\\nbody", "In.close", "Out.close"}));
    // The tunnel ended by the client-close handling, which leaves the flag alone.
    QCOMPARE(int(rig.session.tunnelFlag()), 1);
}

// nc -N style: the request, then the client's end of stream; the reply comes
// afterwards, and its end is the end of this client's service.
void TestTunnelSession::halfClosedClientGetsWholeReply()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Relaying")));

    QVERIFY(rig.perform(QStringLiteral("In.data request")));
    QVERIFY(rig.perform(QStringLiteral("In.closed")));
    QVERIFY(rig.perform(QStringLiteral("Out.data reply 1")));
    QVERIFY(rig.perform(QStringLiteral("Out.data reply 2")));
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    // The proxy's close is what ends the service here: both replies are out before In.close, and
    // no In.listen follows.
    QCOMPARE(rig.journal.take(), (QStringList{"In.getData", "Out.send request", "Log.clientData request",
                                              "Out.shutdownWrite", "Out.getData", "In.send reply 1",
                                              "Log.serverData reply 1", "Out.getData", "In.send reply 2",
                                              "Log.serverData reply 2", "In.close", "Out.close"}));
}

void TestTunnelSession::halfCloseIdleTimeoutReleasesClient_data()
{
    QTest::addColumn<bool>("keepListening");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("flag");
    QTest::addColumn<int>("serviceEnded");
    // Giving up is a reset of both: the reply may not be complete. Then the
    // client's service is over, as when it closes: told, or listened again.
    QTest::newRow("service ends") << false << QStringList{"In.abort", "Out.abort"} << 1 << 1;
    // Keep-listening has a listener of its own, open all the while.
    QTest::newRow("keep listening") << true << QStringList{"In.abort", "Out.abort", "flag 0"} << 0 << 0;
}

void TestTunnelSession::halfCloseIdleTimeoutReleasesClient()
{
    QFETCH(bool, keepListening);
    QFETCH(QStringList, steps);
    SessionRig rig;
    if (keepListening)
        rig.session.setKeepListening(true, new ScriptedListener("Listener", rig.journal));
    rig.session.setHalfCloseIdleTimeout(50);
    QSignalSpy ended(&rig.session, &TunnelSession::serviceEnded);
    QVERIFY(rig.enter(QStringLiteral("Relaying")));

    QVERIFY(rig.perform(QStringLiteral("In.closed")));
    QCOMPARE(rig.journal.take(), QStringList{"Out.shutdownWrite"});
    QTRY_COMPARE_WITH_TIMEOUT(rig.journal.peek(), steps, 5000);
    QTEST(int(rig.session.tunnelFlag()), "flag");
    QTEST(int(ended.size()), "serviceEnded");
}

// A reply waiting for a slow client, or a request waiting for the proxy, is
// not silence: the tunnel stays until nothing is queued either way.
void TestTunnelSession::halfCloseWaitsWhileSomethingIsQueued_data()
{
    QTest::addColumn<bool>("queuedForClient");
    QTest::newRow("reply queued for the client") << true;
    QTest::newRow("request queued for the proxy") << false;
}

void TestTunnelSession::halfCloseWaitsWhileSomethingIsQueued()
{
    QFETCH(bool, queuedForClient);
    SessionRig rig;
    rig.session.setHalfCloseIdleTimeout(50);
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    ScriptedEventSocket *queued = queuedForClient ? rig.in : rig.out;
    // A single queued byte is enough to hold the timeout off.
    queued->setBytesToWrite(1);
    QVERIFY(rig.perform(QStringLiteral("In.closed")));
    rig.journal.take();

    // Six times the idle limit with a byte queued: nothing may end meanwhile.
    QTest::qWait(300);
    QCOMPARE(rig.journal.take(), QStringList{});
    // The reset was put off, not called off: with the queue empty it must still come.
    queued->setBytesToWrite(0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.journal.peek(), (QStringList{"In.abort", "Out.abort"}), 5000);
}

// The idle timer of a half-closed client that has been released must not
// later release whoever is served next.
void TestTunnelSession::staleHalfCloseTimerSparesNextClient()
{
    SessionRig rig;
    rig.session.setHalfCloseIdleTimeout(50);
    QVERIFY(rig.enter(QStringLiteral("Half-closed")));
    // The client is released by the proxy's close while its 50 ms are still running, which is the
    // case that could leave a timer behind.
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    rig.session.startListening(QStringLiteral("1080"));
    rig.in->raiseConnectionRequest(8);
    rig.out->raiseConnected();
    rig.journal.take();

    // Four times the idle limit: the old timer must not release the new client.
    QTest::qWait(200);
    QCOMPARE(rig.journal.take(), QStringList{});
}

// The mark itself is still allowed: with High bytes queued both sides are read on, with High + 1
// the side that feeds the queue is paused. The pause comes last, so the chunk in hand is still
// sent and logged.
void TestTunnelSession::flowControlPauses_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("queueOf");
    QTest::addColumn<qint64>("queued");
    QTest::addColumn<QStringList>("steps");

    const QStringList toProxy{"In.getData", "Out.send x", "Log.clientData x"};
    const QStringList toClient{"Out.getData", "In.send y", "Log.serverData y"};
    QTest::newRow("proxy queue at the high-water mark") << "In.data x" << "Out" << High << toProxy;
    QTest::newRow("proxy queue above it: client paused")
        << "In.data x" << "Out" << High + 1 << toProxy + QStringList{"In.pause"};
    QTest::newRow("client queue at the high-water mark") << "Out.data y" << "In" << High << toClient;
    QTest::newRow("client queue above it: proxy paused")
        << "Out.data y" << "In" << High + 1 << toClient + QStringList{"Out.pause"};
}

// Bounded memory: a side is not read while its peer has too much queued.
void TestTunnelSession::flowControlPauses()
{
    QFETCH(QString, action);
    QFETCH(QString, queueOf);
    QFETCH(qint64, queued);
    QFETCH(QStringList, steps);

    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    (queueOf == QLatin1String("In") ? rig.in : rig.out)->setBytesToWrite(queued);
    // The queue's size is set beforehand, since the session looks at it while handling this chunk.
    QVERIFY(rig.perform(action));
    QCOMPARE(rig.journal.take(), steps);
}

// Reading starts again at 1048576 and not at 1048577. Between the two marks nothing changes, so a
// side is not paused and resumed with every chunk.
void TestTunnelSession::flowControlResumes_data()
{
    QTest::addColumn<QString>("pausedBy");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("proxy queue still above the low-water mark") << "In.data x" << "Out.sendProgress 1048577"
                                                                << QStringList{};
    QTest::newRow("proxy queue at the low-water mark: client read again")
        << "In.data x" << "Out.sendProgress 1048576" << QStringList{"In.resume"};
    QTest::newRow("proxy queue empty: client read again") << "In.data x" << "Out.sendProgress 0"
                                                          << QStringList{"In.resume"};
    QTest::newRow("client queue still above the low-water mark") << "Out.data y" << "In.sendProgress 1048577"
                                                                 << QStringList{};
    QTest::newRow("client queue at the low-water mark: proxy read again")
        << "Out.data y" << "In.sendProgress 1048576" << QStringList{"Out.resume"};
}

void TestTunnelSession::flowControlResumes()
{
    QFETCH(QString, pausedBy);
    QFETCH(QString, progress);
    QFETCH(QStringList, steps);
    static_assert(Low == 1048576, "the table's numbers are the low-water mark");

    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    // Both queues are filled, so whichever side the row's action feeds goes over the mark and the
    // other side is paused.
    rig.in->setBytesToWrite(High + 1);
    rig.out->setBytesToWrite(High + 1);
    QVERIFY(rig.perform(pausedBy));
    // Without this check the rows that expect no step would pass even if nothing had been paused.
    QVERIFY(rig.in->isReadingPaused() || rig.out->isReadingPaused());
    rig.journal.take();

    QVERIFY(rig.perform(progress));
    QCOMPARE(rig.journal.take(), steps);
}

// The held bytes count against the same mark as a socket's queue, and it is their sum that counts:
// in the last row neither chunk is over the mark alone.
void TestTunnelSession::heldBytesOverHighWaterMarkPauseClient_data()
{
    QTest::addColumn<QList<qint64>>("chunks");
    QTest::addColumn<bool>("pauses");

    QTest::newRow("below the mark") << QList<qint64>{High - 1} << false;
    QTest::newRow("one chunk over the mark") << QList<qint64>{High + 1} << true;
    QTest::newRow("two chunks together over the mark") << QList<qint64>{High / 2, High / 2 + 1} << true;
}

void TestTunnelSession::heldBytesOverHighWaterMarkPauseClient()
{
    QFETCH(QList<qint64>, chunks);
    QFETCH(bool, pauses);

    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    QByteArray held;
    QStringList reads;
    char fill = 'a';
    for (const qint64 size : chunks) {
        // Each chunk has a letter of its own, so chunks joined in the wrong order would not equal
        // the held bytes below.
        const QByteArray chunk(size, fill++);
        held += chunk;
        reads << QStringLiteral("In.getData");
        rig.in->raiseDataArrival(chunk);
    }
    // The pause follows the last read, the one that takes the sum over the mark; below the mark
    // there are only the reads.
    QCOMPARE(rig.journal.take(), pauses ? reads + QStringList{"In.pause"} : reads);
    QCOMPARE(rig.out->sentBytes(), QByteArray());

    // The kernel takes everything at once, so a paused client is read again.
    rig.out->raiseConnected();
    const QStringList sent = tunnelStartSteps() + clientBytesForwarded(held);
    // The client is read again only after its held bytes have been sent and logged, so new data
    // cannot overtake them.
    QCOMPARE(rig.journal.take(), pauses ? sent + QStringList{"In.resume"} : sent);
    QCOMPARE(rig.out->sentBytes(),
             TunnelMessages::connectRequestText(QStringLiteral("dest.invalid"), QStringLiteral("443")) + held);
}

void TestTunnelSession::heldBytesSentResumeOnlyOnceProxyQueueDrains()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    const QByteArray held(High + 1, 'h');
    rig.in->raiseDataArrival(held);
    QCOMPARE(rig.journal.take(), (QStringList{"In.getData", "In.pause"}));

    // The kernel took next to nothing: the proxy's queue is still over the mark.
    rig.out->setBytesToWrite(High + 100);
    rig.out->raiseConnected();
    // No In.resume yet: the bytes have left the session's own store but now wait in the proxy's
    // queue, which counts in the same way.
    QCOMPARE(rig.journal.take(), tunnelStartSteps() + clientBytesForwarded(held));
    // 2000000 bytes are still above the low mark of 1048576, so the client stays paused; at 1000
    // it is read again.
    QVERIFY(rig.perform(QStringLiteral("Out.sendProgress 2000000")));
    QCOMPARE(rig.journal.take(), QStringList{});
    QVERIFY(rig.perform(QStringLiteral("Out.sendProgress 1000")));
    QCOMPARE(rig.journal.take(), QStringList{"In.resume"});
}

// Held bytes that can no longer go anywhere are dropped, and the client is
// read again so that what it sends next is read and discarded.
void TestTunnelSession::proxyErrorResumesClientHeldBack()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    rig.in->raiseDataArrival(QByteArray(High + 1, 'h'));
    rig.journal.take();

    QVERIFY(rig.perform(QStringLiteral("Out.error 10061 Connection refused")));
    // The report comes first, then the resume. A client left paused would never have its data read
    // again.
    QCOMPARE(rig.journal.take(),
             (QStringList{reportSent(SocketError::ConnectionRefused, QStringLiteral("Connection refused")),
                          "In.resume"}));
    QVERIFY(rig.perform(QStringLiteral("In.data late")));
    QCOMPARE(rig.journal.take(), QStringList{"In.getData"});
    // Discarded, not held: a failed client that goes on sending is never paused.
    rig.in->raiseDataArrival(QByteArray(High + 1, 'l'));
    QCOMPARE(rig.journal.take(), QStringList{"In.getData"});
    // Neither the held bytes nor the request itself went to a proxy that was never connected.
    QCOMPARE(rig.out->sentBytes(), QByteArray());
    QCOMPARE(int(rig.session.tunnelFlag()), 0);
}

// A sample of the rows in the PortText test, enough to show what the session does with each kind
// of result.
void TestTunnelSession::listenPortText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("above 65535") << "65536" << 0;
    QTest::newRow("blanks around") << " 1080 " << 1080;
    QTest::newRow("leading zero") << "080" << 80;
}

// An unusable text leaves the session Idle with the reason reported: no port
// is set and nothing is listened on.
void TestTunnelSession::listenPortText()
{
    QFETCH(QString, text);
    QFETCH(int, port);

    SessionRig rig;
    rig.session.startListening(text);
    if (port == 0) {
        // The failure carries the text as it was typed, so the empty one leaves a blank at the end
        // of this step.
        QCOMPARE(rig.journal.take(), (QStringList{"In.close", "Out.close", QStringLiteral("listeningFailed ") + text}));
        QVERIFY(!rig.lastFailureReason.isEmpty());
    } else {
        // The number is what reaches the socket, not the text: "080" gives In.localPort 80.
        QCOMPARE(rig.journal.take(),
                 (QStringList{"In.close", "Out.close", QStringLiteral("In.localPort %1").arg(port), "In.listen"}));
    }
}

void TestTunnelSession::listenFailureReported()
{
    SessionRig rig;
    rig.in->failListenWith(SocketError::make(SocketError::AddressInUse, QStringLiteral("Address already in use")));
    rig.session.startListening(QStringLiteral("1080"));
    // The port is fine, so port and listen are both tried, and the report follows the failed
    // attempt. The sockets are not closed a second time.
    QCOMPARE(rig.journal.take(), (QStringList{"In.close", "Out.close", "In.localPort 1080", "In.listen",
                                              "listeningFailed 1080"}));
    QVERIFY2(rig.lastFailureReason.contains(QLatin1String("Address already in use")), qPrintable(rig.lastFailureReason));
}

void TestTunnelSession::listenAgainFailureReported()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    // Armed after enter(), whose own listening has to succeed to reach Relaying.
    rig.in->failListenWith(SocketError::make(SocketError::AddressInUse, QStringLiteral("Address already in use")));
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    // The failure is reported with the port of the earlier start, and the rest of the proxy-close
    // handling still runs after it: the log entry, then the flag back to 0.
    QCOMPARE(rig.journal.take(), (QStringList{"In.close", "Out.close", "In.listen", "listeningFailed 1080",
                                              "Log.tunnelStopped", "flag 0"}));
    QVERIFY2(rig.lastFailureReason.contains(QLatin1String("Address already in use")), qPrintable(rig.lastFailureReason));
}

// Out of descriptors, listening again is tried again until it works; while
// nothing listens the kernel refuses clients, which is told once, and so is
// the end of it, however many tries it takes.
void TestTunnelSession::listenAgainOutOfDescriptorsToldOnce()
{
    SessionRig rig;
    TimeLimits limits;
    limits.listenRetry = 10;
    rig.session.setTimeLimits(limits);
    QSignalSpy paused(&rig.session, &TunnelSession::listeningPaused);
    QSignalSpy resumed(&rig.session, &TunnelSession::listeningResumed);
    QVERIFY(rig.enter(QStringLiteral("Relaying")));
    rig.in->failListenWith(SocketError::make(SocketError::TooManyOpenFiles, QStringLiteral("Too many open files")));
    QVERIFY(rig.perform(QStringLiteral("Out.closed")));
    QTRY_VERIFY_WITH_TIMEOUT(rig.in->listenFailures() >= 3, 5000);
    QCOMPARE(paused.size(), 1);
    QCOMPARE(paused.at(0).at(0).value<quint16>(), quint16(1080));
    QCOMPARE(paused.at(0).at(1).toString(), QStringLiteral("Too many open files"));
    QCOMPARE(resumed.size(), 0);
    rig.in->failListenWith({});
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 5000);
    QCOMPARE(resumed.at(0).at(0).value<quint16>(), quint16(1080));
    QCOMPARE(paused.size(), 1);
}

// Each field is read when it is used, so an edit made in between takes effect;
// the listen port is never read again after startListening.
void TestTunnelSession::settingsReadAtMomentOfUse()
{
    SessionRig rig;
    QVERIFY(rig.enter(QStringLiteral("Listening")));

    rig.settings.proxy = QStringLiteral("second-proxy.invalid");
    // The blank in front is kept on purpose: the expected connect step shows it passed on as
    // typed.
    rig.settings.proxyPort = QStringLiteral(" 8081");
    rig.settings.dest = QStringLiteral("first-dest.invalid");
    // Changed just to see it ignored: no read of it may appear in the steps, and the last check
    // still finds 1080.
    rig.settings.listen = QStringLiteral("9999");
    rig.in->raiseConnectionRequest(SessionRig::ClientId);
    QCOMPARE(rig.journal.take(), (QStringList{"In.close", "In.accept 7", greetingSent(), "Read txtProxy",
                                              "Read txtProxyPort", "Out.connect second-proxy.invalid: 8081",
                                              "Log.clientAccepted client.test 127.0.0.1 7"}));

    // Edited while the proxy connection is under way.
    rig.settings.dest = QStringLiteral("late-dest.invalid");
    rig.settings.destPort = QStringLiteral("22 ");
    rig.out->raiseConnected();
    // The destination is read once the proxy is connected, so the late name wins over the one set
    // before the client came, and the blank behind 22 is sent as typed.
    QCOMPARE(rig.journal.take(), tunnelStartSteps(QStringLiteral("late-dest.invalid"), QStringLiteral("22 ")));

    rig.out->raiseClosed();
    // Listening again takes no new look at the settings: there is no Read step and no
    // In.localPort.
    QCOMPARE(rig.journal.take(), (QStringList{"In.close", "Out.close", "In.listen", "Log.tunnelStopped", "flag 0"}));
    QCOMPARE(rig.in->localPort(), 1080);
}

QTEST_GUILESS_MAIN(TestTunnelSession)
#include "tst_tunnelsession.moc"
