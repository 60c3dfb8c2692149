// The loopback fixtures themselves, against tinyproxy and each other, before
// any tunnel test relies on them: above all that nothing can be tunnelled to
// an address off this machine.
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "TinyproxyFixture.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Milliseconds. The QTRY macros return as soon as their condition holds, so this is how long a
// failing test takes, not a passing one.
constexpr int Wait = 5000;

// The authority goes in unchecked, so the data rows can also build malformed requests. The blank
// line ends the header, and no other header field is sent.
QByteArray connectRequest(const QByteArray &authority)
{
    return "CONNECT " + authority + " HTTP/1.0\r\n\r\n";
}

QByteArray loopbackAuthority(const QByteArray &host, quint16 port)
{
    return host + ':' + QByteArray::number(port);
}

} // namespace

// Qt Test runs the private slots in the order declared, once for each row of the slot with the
// same name plus _data. A slot without such a partner runs once.
class tst_Fixtures : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void tinyproxyRefusesOffMachineTargets_data();
    void tinyproxyRefusesOffMachineTargets();
    void tinyproxyTunnelsToLoopback_data();
    void tinyproxyTunnelsToLoopback();

    void standInTargetCheck_data();
    void standInTargetCheck();
    void standInRefusesOffMachineTargets_data();
    void standInRefusesOffMachineTargets();
    void standInRelaysEachEndOfStreamOnItsOwn();
    void standInAnswersInSingleBytes();

    void heldListenerLeavesTheHandshakeUnanswered();

    void destinationModes_data();
    void destinationModes();

private:
    // One tinyproxy serves the whole run, so the hosts in the refusal rows must differ from those
    // the tunnel test connects to: the log is searched by host.
    TinyproxyFixture m_tinyproxy;
};

void tst_Fixtures::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
}

void tst_Fixtures::tinyproxyRefusesOffMachineTargets_data()
{
    QTest::addColumn<QByteArray>("authority");
    QTest::newRow("documentation address") << QByteArray("192.0.2.1:80");
    QTest::newRow("private address") << QByteArray("10.0.0.1:22");
    QTest::newRow("other loopback address") << QByteArray("127.0.0.2:80");
    QTest::newRow("IPv6 loopback") << QByteArray("[::1]:80");
    // Catches a filter pattern that is not anchored at its start and would match the allowed
    // address anywhere in the host.
    QTest::newRow("allowed name as a suffix") << QByteArray("x127.0.0.1:80");
}

// The filter is checked before tinyproxy connects: the refusal comes back
// without any attempt to reach the target, which the log shows.
void tst_Fixtures::tinyproxyRefusesOffMachineTargets()
{
    QFETCH(QByteArray, authority);
    LoopbackSocket client;
    client.connectToPort(m_tinyproxy.port());
    client.write(connectRequest(authority));
    QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded() || client.isClosed(), Wait);
    QVERIFY2(client.received().startsWith("HTTP/1.0 403 Filtered\r\n"), client.received().constData());
    // Cutting at the last colon keeps the colons of an IPv6 address: "[::1]:80" becomes "[::1]",
    // then "::1" without its brackets, which is the form looked for in the log.
    QString host = QString::fromLatin1(authority.left(authority.lastIndexOf(':')));
    host.remove('[').remove(']');
    // Polled, because the log line may show up later than the answer. It must be seen before the
    // next check, which would otherwise pass merely because the log was not yet written.
    QTRY_VERIFY_WITH_TIMEOUT(m_tinyproxy.log().contains(QStringLiteral("refused on filtered domain \"%1\"").arg(host)), Wait);
    QVERIFY2(!m_tinyproxy.log().contains(QStringLiteral("opening connection to ") + host),
             qPrintable(m_tinyproxy.log()));
}

void tst_Fixtures::tinyproxyTunnelsToLoopback_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1");
    QTest::newRow("localhost") << QByteArray("localhost");
}

void tst_Fixtures::tinyproxyTunnelsToLoopback()
{
    QFETCH(QByteArray, host);
    DestinationServer destination(DestinationServer::Mode::Echo);
    QVERIFY(destination.isListening());
    LoopbackSocket client;
    client.connectToPort(m_tinyproxy.port());
    client.write(connectRequest(loopbackAuthority(host, destination.port())));
    QTRY_VERIFY_WITH_TIMEOUT(client.received().contains("\r\n\r\n"), Wait);
    QVERIFY2(client.received().startsWith("HTTP/1.0 200 Connection established\r\n"), client.received().constData());
    const QByteArray answer = client.takeReceived();
    // The first blank line is also the last four bytes, so nothing follows the header. Taking the
    // answer out leaves the buffer empty, and the size awaited below counts echoed bytes alone.
    QCOMPARE(answer.indexOf("\r\n\r\n"), answer.size() - 4);

    const QByteArray data = Payload::allByteValues() + Payload::pseudoRandom(100000);
    client.write(data);
    QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), data.size(), Wait);
    QCOMPARE(Payload::firstDifference(client.received(), data), -1);
    QCOMPARE(destination.connectionCount(), 1);
}

// Port 0 is the expected result for every refused request, so a usable target has a port from 1 to
// 65535.
void tst_Fixtures::standInTargetCheck_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("port");
    QTest::newRow("numeric loopback") << connectRequest("127.0.0.1:8022") << 8022;
    QTest::newRow("localhost") << connectRequest("localhost:1") << 1;
    QTest::newRow("localhost in capitals") << connectRequest("LOCALHOST:65535") << 65535;
    QTest::newRow("off machine") << connectRequest("192.0.2.7:443") << 0;
    QTest::newRow("other loopback address") << connectRequest("127.0.0.2:80") << 0;
    QTest::newRow("name ending in localhost") << connectRequest("evil.localhost:80") << 0;
    QTest::newRow("IPv6 loopback") << connectRequest("[::1]:80") << 0;
    QTest::newRow("blank before host") << connectRequest(" 127.0.0.1:80") << 0;
    QTest::newRow("blank after port") << connectRequest("127.0.0.1:80 ") << 0;
    QTest::newRow("port 0") << connectRequest("127.0.0.1:0") << 0;
    QTest::newRow("port too large") << connectRequest("127.0.0.1:65536") << 0;
    // A lenient number parser would take the sign and return 80.
    QTest::newRow("signed port") << connectRequest("127.0.0.1:+80") << 0;
    QTest::newRow("no port") << connectRequest("127.0.0.1") << 0;
    QTest::newRow("empty host and port") << connectRequest(":") << 0;
    // The host and port would pass, so only the method can be the ground for refusal.
    QTest::newRow("not CONNECT") << QByteArray("GET http://127.0.0.1:80/ HTTP/1.0\r\n\r\n") << 0;
}

void tst_Fixtures::standInTargetCheck()
{
    QFETCH(QByteArray, request);
    QFETCH(int, port);
    QCOMPARE(int(StandInConnection::loopbackTarget(request)), port);
}

void tst_Fixtures::standInRefusesOffMachineTargets_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("relay") << int(StandInScript::Mode::Relay);
    // Even a script that merely plays back an answer has to check the target first.
    QTest::newRow("canned 200") << int(StandInScript::Mode::Canned);
}

// Whatever the script, an off-machine target gets a 403 and the connection
// ends; nothing is connected to.
void tst_Fixtures::standInRefusesOffMachineTargets()
{
    QFETCH(int, mode);
    StandInScript script;
    script.mode = StandInScript::Mode(mode);
    ProxyStandIn proxy(script);
    LoopbackSocket client;
    client.connectToPort(proxy.port());
    // The extra bytes follow the blank line in the same write. The recorded request, compared
    // below, must stop at the blank line and leave them out.
    client.write(connectRequest("192.0.2.1:80") + "early");
    QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded(), Wait);
    QCOMPARE(client.received(), QByteArray("HTTP/1.0 403 Forbidden\r\n\r\n"));
    QVERIFY(proxy.isRefused(0));
    QCOMPARE(proxy.request(0), connectRequest("192.0.2.1:80"));
    QVERIFY(!proxy.connection(0)->triedTarget());
}

// The client ends its side after its request; the destination answers only
// then, and the answer still reaches the client before its connection ends.
void tst_Fixtures::standInRelaysEachEndOfStreamOnItsOwn()
{
    const QByteArray reply = Payload::pseudoRandom(1024 * 1024, 7);
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, reply);
    ProxyStandIn proxy;
    LoopbackSocket client;
    client.connectToPort(proxy.port());
    const QByteArray request = Payload::allByteValues();
    client.write(connectRequest(loopbackAuthority("127.0.0.1", destination.port())) + request);
    client.shutdownWrite();
    const QByteArray expected = proxy.script().answer + reply;
    QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded(), Wait);
    QCOMPARE(client.received().size(), expected.size());
    QCOMPARE(Payload::firstDifference(client.received(), expected), -1);
    QCOMPARE(destination.received(0), request);
    QVERIFY(destination.peerEnded(0));
}

void tst_Fixtures::standInAnswersInSingleBytes()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = "HTTP/1.0 403 Forbidden\r\nContent-Length: 5\r\n\r\nno no";
    // The answer is 50 bytes, so the last check wants more than 50 / 4 = 12 reads. It cannot ask
    // for 50, since bytes written singly may still arrive together.
    script.oneByteWrites = true;
    ProxyStandIn proxy(script);
    LoopbackSocket client;
    QSignalSpy reads(&client, &LoopbackSocket::readyRead);
    client.connectToPort(proxy.port());
    // No destination is set up: in this mode the target only has to pass the loopback check.
    client.write(connectRequest("127.0.0.1:9"));
    QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded(), Wait);
    QCOMPARE(client.received(), script.answer);
    // Byte by byte, so the answer comes in many reads, not one.
    QVERIFY2(reads.size() > script.answer.size() / 4, qPrintable(QString::number(reads.size())));
}

void tst_Fixtures::heldListenerLeavesTheHandshakeUnanswered()
{
    LoopbackListener listener;
    QList<quint16> accepted;
    connect(&listener, &LoopbackListener::accepted, this,
            [&accepted](LoopbackSocket *peer) { accepted.append(peer->peerPort()); });
    // Has to come before the client connects, as only a full accept queue leaves its SYN
    // unanswered.
    QVERIFY2(listener.holdConnections(), "this kernel answers SYNs beyond a full accept queue");
    LoopbackSocket client;
    client.connectToPort(listener.port());
    // Past the first SYN retransmission: still not connected, nothing accepted.
    QTest::qWait(1500);
    QCOMPARE(client.state(), LoopbackSocket::State::Connecting);
    QCOMPARE(accepted.size(), 0);
    listener.releaseConnections();
    // Longer than Wait because the client gets through only when its kernel sends the SYN again.
    // With the usual doubling from one second, the next tries fall about 3 and 7 seconds after the
    // first.
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 8000);
    // The fillers that held the queue are not passed on as peers.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, Wait);
    // And no other after it.
    QTest::qWait(100);
    QCOMPARE(accepted.size(), 1);
    // The port pair proves that the one accepted peer is this client and not a filler.
    QCOMPARE(accepted.at(0), client.localPort());
}

void tst_Fixtures::destinationModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("endOurSide");
    QTest::addColumn<QByteArray>("expectReceived");
    QTest::addColumn<bool>("expectEnd");
    const QByteArray payload = Payload::pseudoRandom(300000, 3);
    // Expects the same bytes the test sends, while the other modes answer with a payload of their
    // own.
    QTest::newRow("echo") << int(DestinationServer::Mode::Echo) << false << Payload::allByteValues() << false;
    QTest::newRow("send then close") << int(DestinationServer::Mode::SendThenClose) << false << payload << true;
    QTest::newRow("record") << int(DestinationServer::Mode::Record) << false << payload << false;
    QTest::newRow("reply after peer end") << int(DestinationServer::Mode::ReplyAfterPeerEnd) << true << payload << true;
}

void tst_Fixtures::destinationModes()
{
    QFETCH(int, mode);
    QFETCH(bool, endOurSide);
    QFETCH(QByteArray, expectReceived);
    QFETCH(bool, expectEnd);
    const auto m = DestinationServer::Mode(mode);
    // Echo needs no payload; the other modes are given the bytes the client should receive.
    DestinationServer destination(m, m == DestinationServer::Mode::Echo ? QByteArray() : expectReceived);
    LoopbackSocket client;
    client.connectToPort(destination.port());
    const QByteArray sent = Payload::allByteValues();
    client.write(sent);
    if (endOurSide)
        client.shutdownWrite();
    QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), expectReceived.size(), Wait);
    QCOMPARE(Payload::firstDifference(client.received(), expectReceived), -1);
    // Polled on its own, since a mode that sends without waiting for input can have answered
    // before it has read everything.
    QTRY_COMPARE_WITH_TIMEOUT(destination.received(0), sent, Wait);
    if (expectEnd) {
        QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded(), Wait);
    } else {
        // A time in which no end may come.
        QTest::qWait(100);
        QVERIFY(!client.peerEnded());
    }
}

// Runs without a display, yet with the event loop that the sockets need and the QTRY macros keep
// turning.
QTEST_GUILESS_MAIN(tst_Fixtures)
#include "tst_fixtures.moc"
