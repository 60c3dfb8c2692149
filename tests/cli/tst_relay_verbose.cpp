// quorvel-relay -v: the lines of each event of a client's tunnel on stderr,
// with the reason of its end and the exact bytes of each way, for the
// listener and for --stdio; without -v nothing on success. The real program
// on loopback, through a stand-in proxy that relays to a destination the test
// drives, so that who ends first is the test's choice.
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "ProxyStandIn.h"
#include "RelayCommand.h"
#include "SessionHarness.h"

#include <QFile>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>

namespace {

constexpr int Wait = 10000;
// Right after it has started the relay may not listen yet.
constexpr int RefusedRetries = 200;

// A known transfer: what the client sends, what the destination answers.
const QByteArray Request = Payload::pseudoRandom(3000, 11);
const QByteArray Reply = Payload::pseudoRandom(70000, 12);

enum class Ending {
    // The destination ends (through the proxy) while the client still sends.
    ProxyFirst,
    // The client ends its sending side, the reply is complete, then the destination ends.
    ClientFirst,
    // The proxy will not carry the tunnel.
    ProxyRefused,
};

// {client}, {proxy} and {dest} in the expected lines stand for the ports of this run.
QByteArray expectedStderr(const QStringList &lines, quint16 client, quint16 proxy, quint16 dest)
{
    QByteArray text;
    for (QString line : lines) {
        line.replace(QLatin1String("{client}"), QString::number(client))
            .replace(QLatin1String("{proxy}"), QString::number(proxy))
            .replace(QLatin1String("{dest}"), QString::number(dest));
        text += "quorvel-relay: " + line.toUtf8() + '\n';
    }
    return text;
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class tst_RelayVerbose : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listen_data();
    void listen();
    void stdio_data();
    void stdio();

private:
    std::unique_ptr<LoopbackSocket> connectClient(quint16 port, QString *why);
};

std::unique_ptr<LoopbackSocket> tst_RelayVerbose::connectClient(quint16 port, QString *why)
{
    return LoopbackSocket::connectWhenListening(port, RefusedRetries, Wait, why);
}

void tst_RelayVerbose::listen_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");

    // The window's way: the client gets the proxy's answer (39 bytes) before
    // the reply, and both count as bytes to the client; the greeting and an
    // error line are the command's own and do not.
    const QString accepted = QStringLiteral("client 127.0.0.1:{client} accepted");
    const QString up = QStringLiteral("tunnel to 127.0.0.1:{dest} up through proxy 127.0.0.1:{proxy}");
    const QString refused = QStringLiteral("proxy 127.0.0.1:{proxy}: Connection refused");
    // The proxy's end lets the command listen again; a stop signal ends it, with no tunnel left.
    QTest::newRow("proxy closes first, -v")
        << Ending::ProxyFirst << true << false << 0
        << QStringList{accepted, up, QStringLiteral("tunnel ended (proxy closed): 3000 bytes to the proxy, 70039 to the client")};
    QTest::newRow("client closes first, -v")
        << Ending::ClientFirst << true << false << 0
        << QStringList{accepted, up, QStringLiteral("tunnel ended (client closed): 3000 bytes to the proxy, 70039 to the client")};
    // The client keeps its connection and the error line; its tunnel ends when it leaves.
    QTest::newRow("proxy refused, -v")
        << Ending::ProxyRefused << true << false << 1
        << QStringList{accepted, refused,
                       QStringLiteral("tunnel ended (proxy failed: proxy 127.0.0.1:{proxy}: Connection refused): "
                                      "0 bytes to the proxy, 0 to the client")};
    // As ncat: nothing on success; a failure is told all the same.
    QTest::newRow("proxy closes first") << Ending::ProxyFirst << false << false << 0 << QStringList();
    QTest::newRow("client closes first") << Ending::ClientFirst << false << false << 0 << QStringList();
    QTest::newRow("proxy refused") << Ending::ProxyRefused << false << false << 1 << QStringList{refused};

    // A plain forwarded port: the answer is the command's to read, the client
    // gets the destination's bytes alone; a refusing proxy resets the client.
    const QString answered = QStringLiteral("proxy answered \"HTTP/1.0 403 Forbidden\"");
    QTest::newRow("--raw, proxy closes first, -v")
        << Ending::ProxyFirst << true << true << 0
        << QStringList{accepted, up, QStringLiteral("tunnel ended (proxy closed): 3000 bytes to the proxy, 70000 to the client")};
    QTest::newRow("--raw, client closes first, -v")
        << Ending::ClientFirst << true << true << 0
        << QStringList{accepted, up, QStringLiteral("tunnel ended (client closed): 3000 bytes to the proxy, 70000 to the client")};
    QTest::newRow("--raw, proxy refused, -v")
        << Ending::ProxyRefused << true << true << 1
        << QStringList{accepted, answered,
                       QStringLiteral("tunnel ended (proxy failed: %1): 0 bytes to the proxy, 0 to the client").arg(answered)};
    QTest::newRow("--raw, client closes first") << Ending::ClientFirst << false << true << 0 << QStringList();
}

void tst_RelayVerbose::listen()
{
    QFETCH(Ending, ending);
    QFETCH(bool, verbose);
    QFETCH(bool, raw);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    DestinationServer destination(DestinationServer::Mode::Record);
    StandInScript script;
    if (raw && ending == Ending::ProxyRefused) {
        script.mode = StandInScript::Mode::Canned;
        script.answer = QByteArrayLiteral("HTTP/1.0 403 Forbidden\r\n\r\n");
    }
    ProxyStandIn standIn(script);
    // The window's way passes a refusal on to the client as it is: the failure
    // it knows is a proxy that cannot be reached.
    const quint16 proxyPort = !raw && ending == Ending::ProxyRefused ? LoopbackListener::unusedPort() : standIn.port();
    const quint16 listenPort = LoopbackListener::unusedPort();
    QStringList args = RelayCommand::listenArguments(listenPort, proxyPort, destination.port());
    if (raw)
        args << QStringLiteral("--raw");
    if (verbose)
        args << QStringLiteral("-v");
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(args, &why), qPrintable(why));
    auto client = connectClient(listenPort, &why);
    QVERIFY2(client, qPrintable(why));
    const QByteArray opened = raw ? QByteArray() : SessionHarness::greeting() + standIn.script().answer;

    if (ending == Ending::ProxyRefused) {
        if (raw) {
            QTRY_COMPARE_WITH_TIMEOUT(client->error(), ECONNRESET, Wait);
            QCOMPARE(client->received(), QByteArray());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(client->received(), SessionHarness::greeting()
                                                              + QByteArray("Qu/1.5 Error 10061/Connection refused\r\n"),
                                      Wait);
            client->closeGracefully();
            QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
        }
    } else {
        // A plain forwarded port has nothing to say first: the request waits in the relay if need be.
        QTRY_COMPARE_WITH_TIMEOUT(client->received(), opened, Wait);
        client->write(Request);
        QTRY_COMPARE_WITH_TIMEOUT(destination.received(0), Request, Wait);
        LoopbackSocket &far = *destination.connection(0);
        far.write(Reply);
        if (ending == Ending::ProxyFirst) {
            far.closeGracefully();
            QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded(), Wait);
            QCOMPARE(Payload::firstDifference(client->received(), opened + Reply), qsizetype(-1));
            client->closeGracefully();
            QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
            QVERIFY(relay.isRunning());
            ::kill(pid_t(relay.pid()), SIGTERM);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(client->received().size(), opened.size() + Reply.size(), Wait);
            client->closeGracefully();
            QTRY_VERIFY_WITH_TIMEOUT(far.peerEnded(), Wait);
            far.closeGracefully();
            QTRY_VERIFY_WITH_TIMEOUT(client->isClosed(), Wait);
            QCOMPARE(Payload::firstDifference(client->received(), opened + Reply), qsizetype(-1));
        }
    }
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), exitCode);
    QCOMPARE(relay.stdErr(), expectedStderr(lines, client->localPort(), proxyPort, destination.port()));
}

void tst_RelayVerbose::stdio_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");

    // Standard output gets the destination's bytes alone: the proxy's answer
    // is the command's to read.
    const QString up = QStringLiteral("tunnel to 127.0.0.1:{dest} up through proxy 127.0.0.1:{proxy}");
    QTest::newRow("proxy closes first, -v")
        << Ending::ProxyFirst << true << QByteArray() << 0
        << QStringList{up, QStringLiteral("tunnel ended (proxy closed): 3000 bytes to the proxy, 70000 to standard output")};
    QTest::newRow("input ends first, -v")
        << Ending::ClientFirst << true << QByteArray() << 0
        << QStringList{up, QStringLiteral("tunnel ended (client closed): 3000 bytes to the proxy, 70000 to standard output")};
    // The failure's own line, then the end that it caused; the proxy's text escaped in both.
    QTest::newRow("proxy refused, -v")
        << Ending::ProxyRefused << true << QByteArray("HTTP/1.0 403 Forbidden\x1b[2J\r\n\r\n") << 1
        << QStringList{QStringLiteral("proxy answered \"HTTP/1.0 403 Forbidden\\x1b[2J\""),
                       QStringLiteral("tunnel ended (proxy failed: proxy answered \"HTTP/1.0 403 Forbidden\\x1b[2J\"): "
                                      "0 bytes to the proxy, 0 to standard output")};
    QTest::newRow("proxy closes first") << Ending::ProxyFirst << false << QByteArray() << 0 << QStringList();
    QTest::newRow("input ends first") << Ending::ClientFirst << false << QByteArray() << 0 << QStringList();
    QTest::newRow("proxy refused")
        << Ending::ProxyRefused << false << QByteArray("HTTP/1.0 403 Forbidden\r\n\r\n") << 1
        << QStringList{QStringLiteral("proxy answered \"HTTP/1.0 403 Forbidden\"")};
}

// Whether a connection to remotePort on this machine has taken its peer's
// end of stream and not yet closed (CLOSE_WAIT in /proc/net/tcp): each test
// runs in a network namespace of its own, so it is the relay's.
static bool endedByPeer(quint16 remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = ':' + QByteArray::number(remotePort, 16).toUpper().rightJustified(4, '0');
    const QList<QByteArray> rows = table.readAll().split('\n');
    for (const QByteArray &row : rows) {
        // "sl local_address rem_address st ...": CLOSE_WAIT is state 08.
        const QList<QByteArray> fields = row.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2).endsWith(remote) && fields.at(3) == "08")
            return true;
    }
    return false;
}

void tst_RelayVerbose::stdio()
{
    QFETCH(Ending, ending);
    QFETCH(bool, verbose);
    QFETCH(QByteArray, refusal);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    DestinationServer destination(DestinationServer::Mode::Record);
    StandInScript script;
    if (!refusal.isEmpty()) {
        script.mode = StandInScript::Mode::Canned;
        script.answer = refusal;
    }
    ProxyStandIn standIn(script);
    QStringList args{QStringLiteral("--stdio"), QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(standIn.port()),
                     QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(destination.port())};
    if (verbose)
        args << QStringLiteral("--verbose");
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(args, &why), qPrintable(why));

    // Nothing is written before a refusal: its count is then 0 whenever the answer comes.
    if (ending != Ending::ProxyRefused) {
        relay.process().write(Request);
        QTRY_COMPARE_WITH_TIMEOUT(destination.received(0), Request, Wait);
        LoopbackSocket &far = *destination.connection(0);
        far.write(Reply);
        if (ending == Ending::ProxyFirst) {
            far.closeGracefully();
            // What standard input still brings may go on to the proxy until it ends too.
            QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut().size(), Reply.size(), Wait);
            // The proxy's end has reached the relay's connection (the kernel
            // has taken its FIN) before input ends: otherwise input could end
            // first, and that tunnel rightly reads "client closed".
            QTRY_VERIFY_WITH_TIMEOUT(endedByPeer(standIn.port()), Wait);
            relay.process().closeWriteChannel();
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(relay.stdOut().size(), Reply.size(), Wait);
            relay.process().closeWriteChannel();
            QTRY_VERIFY_WITH_TIMEOUT(far.peerEnded(), Wait);
            far.closeGracefully();
        }
    }
    QVERIFY2(relay.waitForExit(Wait), relay.stdErr().constData());
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), exitCode);
    QCOMPARE(Payload::firstDifference(relay.stdOut(), refusal.isEmpty() ? Reply : QByteArray()), qsizetype(-1));
    QCOMPARE(relay.stdErr(), expectedStderr(lines, 0, standIn.port(), destination.port()));
}

QTEST_GUILESS_MAIN(tst_RelayVerbose)
#include "tst_relay_verbose.moc"
