// The window session's steps with its proxy stage, against scripted sockets,
// in the form of the session's own step table: an open proxy's answer goes
// the way it always went, and the steps a 407 adds (the answer read, a leg
// with credentials, the accepting answer passed on) never reach the client
// or the log until the tunnel is up.
#include "FixedCredentialSource.h"
#include "SessionRig.h"
#include "TunnelMessages.h"
#include "WindowProxyStage.h"

#include <QTest>

namespace {

const QByteArray Challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"staff\"\r\n"
                             "Content-Length: 0\r\n\r\n";
const QByteArray Accepted = "HTTP/1.1 200 Connection established\r\n\r\n";

QString sent(const char *socket, const QByteArray &bytes)
{
    return QLatin1String(socket) + QStringLiteral(".send ") + Journal::bytesText(bytes);
}

QString logged(const char *moment, const QByteArray &bytes)
{
    return QStringLiteral("Log.") + QLatin1String(moment) + QLatin1Char(' ') + Journal::bytesText(bytes);
}

QByteArray credentialLeg()
{
    return "CONNECT dest.invalid:443 HTTP/1.1\r\nHost: dest.invalid:443\r\nProxy-Authorization: Basic "
           + QByteArray("alice:s3cret").toBase64() + "\r\n\r\n";
}

// Each client's stage as the window makes it, with credentials given at once.
void useWindowStage(SessionRig &rig)
{
    TunnelPolicy policy = rig.session.policy();
    policy.makeStage = [&rig](const ProxyEndpoint &proxy) -> ProxyHandshake * {
        auto target = [&rig, proxy] {
            WindowProxyStage::Target t;
            t.destHost = rig.settings.txtDest();
            t.destPort = rig.settings.txtDestPort();
            t.proxyHost = proxy.host;
            t.proxyPort = proxy.port.toUShort();
            return t;
        };
        return new WindowProxyStage(target, QStringLiteral("proxy ") + proxy.host,
                                    std::make_unique<FixedCredentialSource>(ProxyCredentials("alice", "s3cret")));
    };
    rig.session.setPolicy(policy);
}

} // namespace

class TestWindowSteps : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stepOrder_data();
    void stepOrder();
};

void TestWindowSteps::stepOrder_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("steps");

    const QString connectRequest = sent("Out", TunnelMessages::connectRequestText("dest.invalid", "443"));
    QTest::newRow("proxy connected: the window's own request, as ever")
        << QStringList{"Out.connected"}
        << QStringList{"Log.tunnelStarted", "Read txtDest", "Read txtDestPort", connectRequest, "flag 1"};
    const QByteArray open = "HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0-x\r\n";
    QTest::newRow("an open proxy's answer: to the client, then logged")
        << QStringList{"Out.connected", "Out.data " + QString::fromLatin1(open)}
        << QStringList{"Log.tunnelStarted", "Read txtDest", "Read txtDestPort", connectRequest, "flag 1",
                       "Out.getData", sent("In", open), logged("serverData", open)};
    QTest::newRow("client bytes before the status line: held, then sent after it")
        << QStringList{"Out.connected", "In.data hello", "Out.data " + QString::fromLatin1(open)}
        << QStringList{"Log.tunnelStarted", "Read txtDest", "Read txtDestPort", connectRequest, "flag 1",
                       "In.getData", "Out.getData", sent("Out", "hello"), logged("clientData", "hello"),
                       sent("In", open), logged("serverData", open)};
    QTest::newRow("a 407: its leg goes to the proxy only; the 200 to the client")
        << QStringList{"Out.connected", "In.data hello", "Out.data " + QString::fromLatin1(Challenge),
                       "Out.data " + QString::fromLatin1(Accepted)}
        << QStringList{"Log.tunnelStarted", "Read txtDest", "Read txtDestPort", connectRequest, "flag 1",
                       "In.getData", "Out.getData", sent("Out", credentialLeg()), "Out.getData",
                       sent("Out", "hello"), logged("clientData", "hello"), sent("In", Accepted),
                       logged("serverData", Accepted)};
}

void TestWindowSteps::stepOrder()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, steps);
    SessionRig rig;
    useWindowStage(rig);
    QVERIFY(rig.enter(QStringLiteral("Opening")));
    for (const QString &action : actions)
        QVERIFY2(rig.perform(action), qPrintable(action));
    QCOMPARE(rig.journal.take(), steps);
}

QTEST_MAIN(TestWindowSteps)
#include "tst_windowsteps.moc"
