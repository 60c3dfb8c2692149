// Faults of the peers, the network and the typed fields, on loopback: the
// client must get exactly what the proxy sent after the greeting, no byte
// lost, reordered or added, and the session must stay usable.
#include "DestinationServer.h"
#include "Ipv6CannedProxy.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "SessionHarness.h"
#include "TunnelMessages.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int Wait = 10000;
// How long a peer that sends nothing more is watched for stray bytes.
constexpr int QuietWait = 300;
const QByteArray Established = QByteArrayLiteral("HTTP/1.0 200 Connection established\r\n\r\n");
// Set in the copy of this program that runs inside a private network namespace.
const char PrivateNetVariable[] = "QUORVEL_FAULTS_PRIVATE_NET";

QByteArray show(const QByteArray &bytes)
{
    return bytes.size() > 300 ? bytes.left(300).toPercentEncoding() + "..." : bytes.toPercentEncoding();
}

QString longHostName()
{
    // 400 characters in labels of at most 63, ending in a reserved top-level name.
    QString name;
    while (name.size() < 400 - 8)
        name += QStringLiteral("abcdefghij").repeated(6) + QStringLiteral("abc.");
    name.truncate(400 - 8);
    if (name.endsWith(QLatin1Char('.')))
        name[name.size() - 1] = QLatin1Char('x');
    name += QStringLiteral(".invalid");
    return name;
}

// The client of a tunnel that is up (greeting and the stand-in's 200 read) with an echoing destination.
bool bringUpEchoTunnel(SessionHarness &h, LoopbackSocket *&client, DestinationServer &echo)
{
    h.settings.destPort = QString::number(echo.port());
    if (!h.startListening().isEmpty())
        return false;
    client = h.connectClient();
    const QByteArray expected = SessionHarness::greeting() + Established;
    return QTest::qWaitFor([&] { return client->received() == expected && h.session.tunnelFlag() == 1; }, Wait)
           && QTest::qWaitFor([&] { return echo.connectionCount() == 1; }, Wait);
}

} // namespace

class tst_FaultPeers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void proxyAnswerPassesUnchanged_data();
    void proxyAnswerPassesUnchanged();

    void peerResetsMidTransfer_data();
    void peerResetsMidTransfer();
    void clientResetsMidTransfer();
    void proxyEndsWhileClientStillSends();
    void bothCloseAtOnce();

    void destinationTextsSentAsTyped_data();
    void destinationTextsSentAsTyped();
    void lineBreakInDestinationNeverReachesProxy_data();
    void lineBreakInDestinationNeverReachesProxy();
    void proxyPortTexts_data();
    void proxyPortTexts();
    void ipv6LiteralProxy_data();
    void ipv6LiteralProxy();
    void proxyNameNotFound_data();
    void proxyNameNotFound();
};

void tst_FaultPeers::proxyAnswerPassesUnchanged_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("oneByteWrites");
    QTest::addColumn<bool>("closeAfterAnswer");
    const QByteArray authRequired = "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: Basic realm=\"quorvel test\"\r\n"
                                    "Content-Length: 13\r\n\r\nlog in first\n";
    QTest::newRow("200 in single bytes") << Established << true << false;
    QTest::newRow("200 with the destination's first bytes in one segment")
        << QByteArray(Established + "SSH-2.0-OpenSSH_9.2\r\n") << false << false;
    QTest::newRow("200 and destination bytes, in single bytes")
        << QByteArray(Established + "220 ready\r\n") << true << false;
    QTest::newRow("407 with a body") << authRequired << false << true;
    QTest::newRow("407 in single bytes") << authRequired << true << true;
    QTest::newRow("407 with a body, left open") << authRequired << false << false;
    QTest::newRow("no answer at all") << QByteArray() << false << false;
    QTest::newRow("all byte values as the answer") << Payload::allByteValues() << false << true;
}

// The session never parses the proxy's answer: whatever its shape, the client
// gets the greeting and then exactly those bytes. A proxy that stays open keeps
// the client connected, with its data going on to the proxy behind the request.
void tst_FaultPeers::proxyAnswerPassesUnchanged()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, oneByteWrites);
    QFETCH(bool, closeAfterAnswer);
    SessionHarness h;
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = answer;
    script.oneByteWrites = oneByteWrites;
    script.closeAfterAnswer = closeAfterAnswer;
    h.proxy.setScript(script);
    QCOMPARE(h.startListening(), QString());

    LoopbackSocket *client = h.connectClient();
    const QByteArray expected = SessionHarness::greeting() + answer;
    const QByteArray request = SessionHarness::connectRequest("127.0.0.1", h.destination.port());
    QTRY_COMPARE_WITH_TIMEOUT(h.proxy.request(0), request, Wait);
    if (closeAfterAnswer) {
        QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
        QCOMPARE(client->error(), 0);
        QCOMPARE(show(client->received()), show(expected));
        QTRY_COMPARE_WITH_TIMEOUT(h.session.tunnelFlag(), qint16(0), Wait);
        LoopbackSocket *next = h.connectClient();
        QTRY_COMPARE_WITH_TIMEOUT(show(next->received()), show(expected), Wait);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(show(client->received()), show(expected), Wait);
        QTest::qWait(QuietWait);
        QCOMPARE(show(client->received()), show(expected));
        QVERIFY(client->isConnected());
        QVERIFY(!client->peerEnded());
        QCOMPARE(h.session.tunnelFlag(), qint16(1));
        const QByteArray data = Payload::pseudoRandom(70000, 5);
        client->write(data);
        QTRY_COMPARE_WITH_TIMEOUT(h.proxy.received(0).size(), request.size() + data.size(), Wait);
        QCOMPARE(Payload::firstDifference(h.proxy.received(0), request + data), qsizetype(-1));
    }
    QCOMPARE(h.listeningFailures, QStringList());
}

void tst_FaultPeers::peerResetsMidTransfer_data()
{
    QTest::addColumn<bool>("proxyResets");
    QTest::addColumn<QByteArray>("fromClient");
    QTest::addColumn<QByteArray>("fromDestination");
    QTest::newRow("proxy resets after 512 KiB echoed") << true << Payload::pseudoRandom(512 * 1024, 7) << QByteArray();
    QTest::newRow("proxy resets after all byte values from the destination")
        << true << QByteArray() << Payload::allByteValues();
    QTest::newRow("destination resets after 512 KiB echoed")
        << false << Payload::pseudoRandom(512 * 1024, 7) << QByteArray();
}

// A reset in the middle of a transfer: everything that arrived before it
// reaches the client in order. A reset proxy connection is reported with one
// error line after the relayed data; the client stays connected, the gate
// stays open, and what it sends to the failed connection is dropped without
// harm. The stand-in turns a reset of the destination into an orderly close,
// after which the session listens again. Either way, the next Connect serves
// a new client.
void tst_FaultPeers::peerResetsMidTransfer()
{
    QFETCH(bool, proxyResets);
    QFETCH(QByteArray, fromClient);
    QFETCH(QByteArray, fromDestination);
    SessionHarness h;
    DestinationServer echo(DestinationServer::Mode::Echo);
    LoopbackSocket *client = nullptr;
    QVERIFY(bringUpEchoTunnel(h, client, echo));
    const QByteArray head = SessionHarness::greeting() + Established;
    client->write(fromClient);
    echo.connection(0)->write(fromDestination);
    const QByteArray before = head + fromClient + fromDestination;
    QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), before.size(), Wait);
    QCOMPARE(Payload::firstDifference(client->received(), before), qsizetype(-1));

    if (proxyResets) {
        h.proxy.connection(0)->client()->resetNow();
        QTRY_VERIFY_WITH_TIMEOUT(client->received().size() > before.size() && client->received().endsWith("\r\n"), Wait);
        const QByteArray report = client->received().mid(before.size());
        const QRegularExpression line(QStringLiteral("^Qu/1\\.5 Error 10054/[^\\r\\n]+\\r\\n$"));
        QVERIFY2(line.match(QString::fromLatin1(report)).hasMatch(), report.constData());
        QCOMPARE(h.session.tunnelFlag(), qint16(1));
        // The failed tunnel takes no more client data to anyone, and does not crash on it.
        client->write("after the reset");
        QTest::qWait(QuietWait);
        QVERIFY(client->isConnected());
        QVERIFY(!client->peerEnded());
        QCOMPARE(client->received(), before + report);
        QCOMPARE(h.proxy.connectionCount(), 1);
    } else {
        echo.connection(0)->resetNow();
        QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
        QCOMPARE(client->error(), 0);
        QCOMPARE(client->received().size(), before.size());
    }

    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received(), head, Wait);
    next->write("again");
    QTRY_COMPARE_WITH_TIMEOUT(next->received(), head + "again", Wait);
    QCOMPARE(h.listeningFailures, QStringList());
}

// The client resets while megabytes are in flight both ways: the session lets
// go of both sides, nothing listens, and a later Connect works.
void tst_FaultPeers::clientResetsMidTransfer()
{
    SessionHarness h;
    DestinationServer echo(DestinationServer::Mode::Echo);
    LoopbackSocket *client = nullptr;
    QVERIFY(bringUpEchoTunnel(h, client, echo));
    client->setReadingPaused(true);
    client->write(Payload::pseudoRandom(4 * 1024 * 1024, 9));
    QTRY_VERIFY_WITH_TIMEOUT(echo.received(0).size() > 1024 * 1024, Wait);
    client->resetNow();

    // The session's end of stream has reached the proxy: it let go of that side too.
    QTRY_VERIFY_WITH_TIMEOUT(h.proxy.clientEnded(0) || h.proxy.isFinished(0), Wait);
    QCOMPARE(SessionHarness::connectOutcome(h.listenPort), ECONNREFUSED);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received(), SessionHarness::greeting() + Established, Wait);
}

// The proxy ends its side while the client goes on sending: the client gets
// every byte sent before that end and an orderly end of its own (a reset here
// would make its kernel drop what it had not read yet); the session listens
// again by itself.
void tst_FaultPeers::proxyEndsWhileClientStillSends()
{
    SessionHarness h;
    DestinationServer echo(DestinationServer::Mode::Echo);
    LoopbackSocket *client = nullptr;
    QVERIFY(bringUpEchoTunnel(h, client, echo));
    const QByteArray head = SessionHarness::greeting() + Established;
    const QByteArray first = Payload::pseudoRandom(200 * 1024, 11);
    client->write(first);
    QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), head.size() + first.size(), Wait);

    QTimer pump;
    pump.setInterval(1);
    QObject::connect(&pump, &QTimer::timeout, client, [client] {
        if (client->isConnected() && !client->isWriteShut() && client->bytesToWrite() < 256 * 1024)
            client->write(Payload::pseudoRandom(16 * 1024, 13));
    });
    pump.start();
    // Until the pump's bytes go through: the proxy ends its side mid-stream.
    QTRY_VERIFY_WITH_TIMEOUT(echo.received(0).size() > first.size(), Wait);
    h.proxy.connection(0)->client()->shutdownWrite();

    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
    pump.stop();
    QCOMPARE(client->error(), 0);
    QVERIFY(client->received().size() >= head.size() + first.size());
    QCOMPARE(Payload::firstDifference(client->received().left(head.size() + first.size()), head + first), qsizetype(-1));
    // Whatever came back after the first block is the echo of what followed it, in order.
    const QByteArray tail = client->received().mid(head.size() + first.size());
    QCOMPARE(Payload::firstDifference(tail, echo.received(0).mid(first.size()).left(tail.size())), qsizetype(-1));
    client->closeGracefully();

    LoopbackSocket *next = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(next->received(), head, Wait);
    QCOMPARE(h.listeningFailures, QStringList());
}

// Client and proxy end their sides in the same moment: whichever end the
// session sees first decides whether it listens again, but nothing crashes,
// the client sees no reset, and the next Connect serves a new client.
void tst_FaultPeers::bothCloseAtOnce()
{
    for (int round = 0; round < 5; ++round) {
        SessionHarness h;
        DestinationServer echo(DestinationServer::Mode::Echo);
        LoopbackSocket *client = nullptr;
        QVERIFY(bringUpEchoTunnel(h, client, echo));
        client->write("last words");
        QTRY_VERIFY_WITH_TIMEOUT(client->received().endsWith("last words"), Wait);
        client->closeGracefully();
        h.proxy.connection(0)->client()->closeGracefully();
        QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
        QCOMPARE(client->error(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(h.proxy.isFinished(0), Wait);
        QCOMPARE(h.startListening(), QString());
        LoopbackSocket *next = h.connectClient();
        QTRY_COMPARE_WITH_TIMEOUT(next->received(), SessionHarness::greeting() + Established, Wait);
    }
}

void tst_FaultPeers::destinationTextsSentAsTyped_data()
{
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("destPort");
    QTest::addColumn<QByteArray>("authority");
    QTest::newRow("blank before the host") << " 127.0.0.1" << "80" << QByteArray(" 127.0.0.1:80");
    QTest::newRow("blanks around the port") << "127.0.0.1" << " 80 " << QByteArray("127.0.0.1: 80 ");
    QTest::newRow("empty host and port") << "" << "" << QByteArray(":");
    QTest::newRow("IPv6 literal") << "::1" << "22" << QByteArray("::1:22");
    QTest::newRow("bracketed IPv6 literal") << "[::1]" << "22" << QByteArray("[::1]:22");
    QTest::newRow("400-character host name") << longHostName() << "443" << (longHostName().toLatin1() + ":443");
    QTest::newRow("name beyond ASCII, in its ASCII form") << QString::fromUtf8("b\xc3\xbc" "cher.invalid") << "80"
                                                          << QByteArray("xn--bcher-kva.invalid:80");
}

void tst_FaultPeers::lineBreakInDestinationNeverReachesProxy_data()
{
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("destPort");
    QTest::newRow("CR LF and a header in the host") << "127.0.0.1\r\nX-Injected: 1" << "80";
    QTest::newRow("a line feed in the port") << "127.0.0.1" << "80\nX-Injected: 1";
}

// Whatever the settings hold, a line break never reaches the proxy: no request
// is made, the proxy connection is dropped before a byte, and the client is
// told in the error line while it keeps its connection, as after any proxy failure.
void tst_FaultPeers::lineBreakInDestinationNeverReachesProxy()
{
    QFETCH(QString, dest);
    QFETCH(QString, destPort);
    SessionHarness h;
    h.settings.dest = dest;
    h.settings.destPort = destPort;
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray told = SessionHarness::greeting()
                            + TunnelMessages::errorReportText(SocketError::InvalidArgument,
                                                              QStringLiteral("the destination holds a line break"));
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), told, Wait);
    QTRY_VERIFY_WITH_TIMEOUT(h.proxy.connectionCount() == 1 && h.proxy.isFinished(0), Wait);
    QCOMPARE(h.proxy.received(0), QByteArray());
    QCOMPARE(h.destination.connectionCount(), 0);
    QVERIFY(!client->peerEnded() && !client->isClosed());
}

// The destination texts go into the request as typed, never resolved by the
// session; the stand-in refuses them and the refusal reaches the client as is.
void tst_FaultPeers::destinationTextsSentAsTyped()
{
    QFETCH(QString, dest);
    QFETCH(QString, destPort);
    QFETCH(QByteArray, authority);
    SessionHarness h;
    h.settings.dest = dest;
    h.settings.destPort = destPort;
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
    const QByteArray request = "CONNECT " + authority + " HTTP/1.0\r\n\r\n";
    QCOMPARE(show(h.proxy.received(0).left(request.size())), show(request));
    QCOMPARE(client->received(), SessionHarness::greeting() + "HTTP/1.0 403 Forbidden\r\n\r\n");
    QCOMPARE(h.destination.connectionCount(), 0);
    LoopbackSocket *next = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(next->received().startsWith(SessionHarness::greeting()), Wait);
}

void tst_FaultPeers::proxyPortTexts_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("reachesProxy");
    QTest::newRow("blanks around") << "  %1 " << true;
    QTest::newRow("leading zero") << "0%1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("letters") << "abc" << false;
    QTest::newRow("port 0") << "0" << false;
    QTest::newRow("too large") << "65536" << false;
    QTest::newRow("signed") << "+%1" << false;
    QTest::newRow("twenty digits") << "12345678901234567890" << false;
}

// A proxy port text that is not a port ends in one error line to the client,
// who stays connected; one with blanks around a number reaches the proxy.
void tst_FaultPeers::proxyPortTexts()
{
    QFETCH(QString, portText);
    QFETCH(bool, reachesProxy);
    SessionHarness h;
    h.settings.proxyPort = portText.contains(QLatin1String("%1")) ? portText.arg(h.proxy.port()) : portText;
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    if (reachesProxy) {
        QTRY_COMPARE_WITH_TIMEOUT(client->received(), SessionHarness::greeting() + Established, Wait);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(client->received().size() > SessionHarness::greeting().size()
                                 && client->received().endsWith("\r\n"), Wait);
    const QByteArray report = client->received().mid(SessionHarness::greeting().size());
    QVERIFY2(report.startsWith("Qu/1.5 Error "), report.constData());
    QCOMPARE(report.count("\r\n"), 1);
    QTest::qWait(QuietWait);
    QVERIFY(client->isConnected());
    QCOMPARE(h.proxy.connectionCount(), 0);
}

void tst_FaultPeers::ipv6LiteralProxy_data()
{
    QTest::addColumn<QString>("proxyHost");
    QTest::newRow("bare") << QStringLiteral("::1");
    QTest::newRow("in brackets, as in URLs") << QStringLiteral("[::1]");
    QTest::newRow("in brackets, blanks around") << QStringLiteral(" [::1] ");
}

// "::1" as the proxy host is a numeric address, not a name: it is connected to over IPv6.
void tst_FaultPeers::ipv6LiteralProxy()
{
    QFETCH(QString, proxyHost);
    Ipv6CannedProxy proxy6(Established);
    if (!proxy6.isListening())
        QSKIP("no IPv6 loopback on this machine");
    SessionHarness h;
    h.settings.proxy = proxyHost;
    h.settings.proxyPort = QString::number(proxy6.port());
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), SessionHarness::greeting() + Established, Wait);
    QCOMPARE(proxy6.received(0), SessionHarness::connectRequest("127.0.0.1", h.destination.port()));
}

void tst_FaultPeers::proxyNameNotFound_data()
{
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<bool>("reachesProxy");
    QTest::newRow("reserved name") << QStringLiteral("no-such-proxy.invalid") << false;
    QTest::newRow("400-character name") << longHostName() << false;
    QTest::newRow("blank before a name") << QStringLiteral(" no-such-proxy.invalid") << false;
    QTest::newRow("empty") << QString() << false;
    // Read as the numeric address it holds: no lookup, the stand-in is reached.
    QTest::newRow("blank before a numeric address") << QStringLiteral(" 127.0.0.1") << true;
}

// Names are looked up only inside a network namespace of our own with nothing
// but loopback up, so no query can leave the machine: the test program runs
// itself there (unshare -n) and this function checks the outcome there.
void tst_FaultPeers::proxyNameNotFound()
{
    QFETCH(QString, proxyHost);
    QFETCH(bool, reachesProxy);
    if (qEnvironmentVariableIsEmpty(PrivateNetVariable)) {
        if (QString(QTest::currentDataTag()) != QLatin1String("reserved name"))
            QSKIP("run by the private-namespace copy with the first row");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(PrivateNetVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args;
        // Without root, a user namespace of our own makes the network namespace possible.
        if (::geteuid() != 0)
            args << QStringLiteral("-r");
        args << QStringLiteral("-n") << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c")
             << QStringLiteral("ip link set lo up || exit 77; exec \"$0\" proxyNameNotFound")
             << QCoreApplication::applicationFilePath();
        child.start(QStringLiteral("unshare"), args);
        if (!child.waitForStarted(Wait))
            QSKIP("unshare is not available");
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        if (child.exitCode() != 0 && (output.contains("Operation not permitted") || child.exitCode() == 77))
            QSKIP("a private network namespace is not permitted here");
        QVERIFY2(child.exitCode() == 0, output.constData());
        return;
    }
    SessionHarness h;
    h.settings.proxy = proxyHost;
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray expected = SessionHarness::greeting()
                                + (reachesProxy ? Established : QByteArray("Qu/1.5 Error 11001/Host not found\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), expected, Wait);
    QTest::qWait(QuietWait);
    QVERIFY(client->isConnected());
    QCOMPARE(client->received(), expected);
    QCOMPARE(h.proxy.connectionCount(), reachesProxy ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_FaultPeers)
#include "tst_fault_peers.moc"
