// The road of the bytes through a tunnel on real sockets: greeting, the
// proxy's answer, the destination's data, in order and unchanged; client
// bytes sent before the tunnel is up; half-close; a proxy side that closes
// while much is still queued for the client.
#include "DestinationServer.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "SessionHarness.h"
#include "TinyproxyFixture.h"

#include <QTest>
#include <QTimer>

#include <cerrno>

namespace {

constexpr int Wait = 10000;
// A proxy connection held in the handshake comes up at the connecting side's
// next SYN retransmission: 1 s, then 3 s after the first SYN.
constexpr int HeldConnectWait = 8000;
// A reader of about 6 MB/s: one 64 KiB window every 10 ms.
constexpr int SlowReaderWindow = 64 * 1024;
constexpr int SlowReaderTick = 10;

QByteArray show(const QByteArray &bytes)
{
    return bytes.size() > 300 ? bytes.left(300).toPercentEncoding() + "..." : bytes.toPercentEncoding();
}

} // namespace

class tst_TunnelRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void throughTinyproxy_data();
    void throughTinyproxy();
    void earlyClientBytes_data();
    void earlyClientBytes();
    void halfClosedClientGetsTheWholeReply();
    void proxySideClosesWithMuchQueued_data();
    void proxySideClosesWithMuchQueued();
    void proxySideHalfClosesFirst();

private:
    TinyproxyFixture m_tinyproxy;
    // What tinyproxy answers to a CONNECT request when asked directly.
    QByteArray m_tinyproxyAnswer;
};

void tst_TunnelRoad::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
    DestinationServer destination(DestinationServer::Mode::Echo);
    LoopbackSocket direct;
    direct.connectToPort(m_tinyproxy.port());
    direct.write(SessionHarness::connectRequest("127.0.0.1", destination.port()));
    QTRY_VERIFY_WITH_TIMEOUT(direct.received().contains("\r\n\r\n"), Wait);
    m_tinyproxyAnswer = direct.received();
    QVERIFY2(m_tinyproxyAnswer.startsWith("HTTP/1.0 200 "), m_tinyproxyAnswer.constData());
}

void tst_TunnelRoad::throughTinyproxy_data()
{
    QTest::addColumn<QString>("destHost");
    QTest::newRow("numeric destination") << QStringLiteral("127.0.0.1");
    QTest::newRow("named destination") << QStringLiteral("localhost");
}

// The client gets the greeting, then tinyproxy's answer exactly as tinyproxy
// sends it, then the destination's bytes; its own bytes reach the destination.
// Every byte value travels both ways.
void tst_TunnelRoad::throughTinyproxy()
{
    QFETCH(QString, destHost);
    const QByteArray fromDestination = Payload::allByteValues() + Payload::pseudoRandom(200000, 11);
    DestinationServer destination(DestinationServer::Mode::Record, fromDestination);
    SessionHarness h;
    h.settings.proxyPort = QString::number(m_tinyproxy.port());
    h.settings.dest = destHost;
    h.settings.destPort = QString::number(destination.port());
    QCOMPARE(h.startListening(), QString());

    LoopbackSocket *client = h.connectClient();
    const QByteArray expected = SessionHarness::greeting() + m_tinyproxyAnswer + fromDestination;
    QCOMPARE(SessionHarness::greeting().size(), 79);
    QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), expected.size(), Wait);
    QCOMPARE(Payload::firstDifference(client->received(), expected), -1);

    const QByteArray toDestination = Payload::allByteValues() + Payload::pseudoRandom(300000, 12);
    client->write(toDestination);
    QTRY_COMPARE_WITH_TIMEOUT(destination.received(0).size(), toDestination.size(), Wait);
    QCOMPARE(Payload::firstDifference(destination.received(0), toDestination), -1);
    QCOMPARE(h.session.tunnelFlag(), qint16(1));

    // Nothing more in either direction.
    QTest::qWait(200);
    QCOMPARE(client->received().size(), expected.size());
    QCOMPARE(destination.received(0).size(), toDestination.size());
    QCOMPARE(destination.connectionCount(), 1);
    QVERIFY(!client->peerEnded());
}

void tst_TunnelRoad::earlyClientBytes_data()
{
    QTest::addColumn<QByteArray>("early");
    QTest::addColumn<bool>("thenEnd");
    QTest::newRow("a client that speaks first") << QByteArray("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n") << false;
    QTest::newRow("every byte value and more")
        << Payload::allByteValues() + Payload::pseudoRandom(512 * 1024, 31) << false;
    QTest::newRow("then end of stream") << Payload::allByteValues() << true;
}

// The proxy connection is held in its handshake while the client sends; the
// bytes reach the proxy after the CONNECT request, none lost, none before it.
// An end of stream sent meanwhile follows the held bytes.
void tst_TunnelRoad::earlyClientBytes()
{
    QFETCH(QByteArray, early);
    QFETCH(bool, thenEnd);
    const QByteArray reply = Payload::pseudoRandom(64 * 1024, 32);
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, reply);
    SessionHarness h;
    h.settings.destPort = QString::number(destination.port());
    QVERIFY2(h.proxy.holdConnections(), "the kernel does not hold connections to a full accept queue");
    QCOMPARE(h.startListening(), QString());

    LoopbackSocket *client = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), SessionHarness::greeting(), Wait);
    client->write(early);
    if (thenEnd)
        client->shutdownWrite();
    QTRY_COMPARE_WITH_TIMEOUT(client->bytesToWrite(), qint64(0), Wait);
    // Time for the session to read them while the proxy connection is still not up.
    QTest::qWait(300);
    QCOMPARE(h.proxy.connectionCount(), 0);
    h.proxy.releaseConnections();

    const QByteArray request = SessionHarness::connectRequest("127.0.0.1", destination.port());
    QTRY_COMPARE_WITH_TIMEOUT(h.proxy.connectionCount(), 1, HeldConnectWait);
    QTRY_VERIFY_WITH_TIMEOUT(h.proxy.received(0).size() >= request.size() + early.size(), Wait);
    QCOMPARE(h.proxy.request(0), request);
    QCOMPARE(h.proxy.received(0).size(), request.size() + early.size());
    QCOMPARE(Payload::firstDifference(h.proxy.received(0), request + early), -1);
    QTRY_COMPARE_WITH_TIMEOUT(destination.received(0).size(), early.size(), Wait);
    QCOMPARE(Payload::firstDifference(destination.received(0), early), -1);

    QByteArray expected = SessionHarness::greeting() + h.proxy.script().answer;
    if (thenEnd) {
        expected += reply;
        QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded(), Wait);
        QVERIFY(destination.peerEnded(0));
    }
    QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), expected.size(), Wait);
    QCOMPARE(Payload::firstDifference(client->received(), expected), -1);
}

// The client sends its request and ends its side; the destination answers
// only after it has seen that end. The whole answer reaches the client, then
// its connection ends, and the session no longer listens (the client closed).
void tst_TunnelRoad::halfClosedClientGetsTheWholeReply()
{
    const QByteArray reply = Payload::pseudoRandom(1024 * 1024, 41);
    DestinationServer destination(DestinationServer::Mode::ReplyAfterPeerEnd, reply);
    SessionHarness h;
    h.settings.destPort = QString::number(destination.port());
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray answer = h.proxy.script().answer;
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), SessionHarness::greeting() + answer, Wait);
    QTRY_COMPARE_WITH_TIMEOUT(h.session.tunnelFlag(), qint16(1), Wait);

    const QByteArray request = "GET / HTTP/1.0\r\n\r\n" + Payload::allByteValues();
    client->write(request);
    client->shutdownWrite();
    QTRY_VERIFY_WITH_TIMEOUT(destination.peerEnded(0), Wait);
    QCOMPARE(destination.received(0), request);

    QTRY_VERIFY2_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), show(client->received().right(100)).constData(), Wait);
    QCOMPARE(client->error(), 0);
    const QByteArray expected = SessionHarness::greeting() + answer + reply;
    QCOMPARE(client->received().size(), expected.size());
    QCOMPARE(Payload::firstDifference(client->received(), expected), -1);
    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
}

void tst_TunnelRoad::proxySideClosesWithMuchQueued_data()
{
    QTest::addColumn<bool>("fromDestination");
    QTest::newRow("proxy answers 4 MiB and closes") << false;
    QTest::newRow("destination sends 4 MiB and closes") << true;
}

// The proxy side ends while 4 MiB are still on their way to a client that
// keeps sending all the time and reads slowly: nothing at first, then one
// small receive window per tick, so that the session's own send buffer is
// full when it lets the connection go. Closing with the client's input unread
// would reset the connection and drop what that buffer still holds: every byte
// must arrive, then an orderly end, and the session listens again.
void tst_TunnelRoad::proxySideClosesWithMuchQueued()
{
    QFETCH(bool, fromDestination);
    const QByteArray data = Payload::pseudoRandom(4 * 1024 * 1024, 51);
    DestinationServer destination(DestinationServer::Mode::SendThenClose, data);
    SessionHarness h;
    QByteArray answer = h.proxy.script().answer;
    if (fromDestination) {
        h.settings.destPort = QString::number(destination.port());
    } else {
        StandInScript script;
        script.mode = StandInScript::Mode::Canned;
        script.answer = answer + data;
        h.proxy.setScript(script);
    }
    QCOMPARE(h.startListening(), QString());

    LoopbackSocket *client = h.connectClient(SlowReaderWindow);
    client->setReadingPaused(true);
    QTimer sender;
    sender.setInterval(1);
    const QByteArray block = Payload::pseudoRandom(16 * 1024, 52);
    // Once the proxy side has ended, what the client sends still goes to the
    // proxy, which reads it away: from then on the client sends as fast as it
    // can, so that input is waiting whenever the session might close the connection.
    connect(&sender, &QTimer::timeout, this, [client, &block, &h] {
        const qint64 backlog = h.proxy.clientEnded(0) ? 1024 * 1024 : 64 * 1024;
        while (client->isConnected() && !client->peerEnded() && client->bytesToWrite() < backlog)
            client->write(block);
    });
    sender.start();
    QTRY_VERIFY_WITH_TIMEOUT(client->bytesWritten() > 0, Wait);
    // A second in which the queues fill both ways while the client reads
    // nothing. The proxy side's close is not waited for: it is to come while
    // the client reads, with the client's input still arriving.
    QTest::qWait(1000);

    // One read per tick, and the window is small.
    QTimer reader;
    reader.setInterval(SlowReaderTick);
    connect(&reader, &QTimer::timeout, this, [client] { client->setReadingPaused(false); });
    connect(client, &LoopbackSocket::readyRead, this, [client] { client->setReadingPaused(true); });
    reader.start();

    const QByteArray expected = SessionHarness::greeting() + answer + data;
    QTRY_VERIFY2_WITH_TIMEOUT(client->peerEnded() || client->isClosed(),
                              qPrintable(QStringLiteral("%1 of %2 bytes").arg(client->received().size()).arg(expected.size())),
                              3 * Wait);
    sender.stop();
    reader.stop();
    QCOMPARE(client->error(), 0);
    QCOMPARE(client->received().size(), expected.size());
    QCOMPARE(Payload::firstDifference(client->received(), expected), -1);
    QVERIFY(h.proxy.received(0).size() > h.proxy.request(0).size());

    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received().left(79), SessionHarness::greeting(), Wait);
}

// The proxy side ends first but keeps reading: the client gets the reply and
// an orderly end, its upload still reaches the proxy byte for byte (logged as
// client entries), and only its own end closes the proxy connection. The
// session listens again at once meanwhile.
void tst_TunnelRoad::proxySideHalfClosesFirst()
{
    const QByteArray reply = Payload::pseudoRandom(1000, 61);
    const QByteArray upload = Payload::pseudoRandom(16 * 1024 * 1024, 62);
    SessionHarness h;
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = h.proxy.script().answer + reply;
    script.halfCloseAfterAnswer = true;
    h.proxy.setScript(script);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray expected = SessionHarness::greeting() + script.answer;
    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded(), Wait);
    QCOMPARE(client->received(), expected);

    LoopbackSocket *next = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(next->received().startsWith(SessionHarness::greeting()), Wait);

    client->write(upload);
    QTRY_COMPARE_WITH_TIMEOUT(h.proxy.received(0).size(), h.proxy.request(0).size() + upload.size(), 3 * Wait);
    QCOMPARE(Payload::firstDifference(h.proxy.received(0).mid(h.proxy.request(0).size()), upload), qsizetype(-1));
    QVERIFY(!h.proxy.clientEnded(0));
    client->closeGracefully();
    QTRY_VERIFY_WITH_TIMEOUT(h.proxy.clientEnded(0), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
    QCOMPARE(client->error(), 0);
}

QTEST_GUILESS_MAIN(tst_TunnelRoad)
#include "tst_tunnel_road.moc"
