// The proxies that ask who the client is, before any test of the relay relies
// on them: squid with Basic, Digest, Negotiate (against the KDC fixture's
// realm) and Negotiate with Basic, and tinyproxy with Basic. curl, a client of
// the field, is the reference: each proxy answers 407 without credentials or
// with wrong ones, 200 with the right ones (and the tunnel works), and refuses
// a target off this machine.
#include "CredentialsFile.h"
#include "DestinationServer.h"
#include "KdcFixture.h"
#include "LoopbackSocket.h"
#include "SquidFixture.h"
#include "TinyproxyFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

constexpr int Wait = 15000;
// curl's own limit on one run, in seconds: it never outlives the wait above.
constexpr int CurlLimitSeconds = 10;
const QByteArray Greeting = "destination says hello\n";

enum class Proxy { SquidBasic, SquidDigest, SquidNegotiate, SquidNegotiateAndBasic, TinyproxyBasic };

struct CurlResult {
    bool ran = false;
    // The status of the answer to CONNECT ("407"), "000" if there was none.
    QByteArray connectStatus;
    // What came through the tunnel.
    QByteArray received;
    QByteArray errors;
};

} // namespace

Q_DECLARE_METATYPE(Proxy)

class tst_AuthProxies : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void credentials_data();
    void credentials();
    void offMachineTargetRefused_data();
    void offMachineTargetRefused();
    void negotiateNamesThePrincipal();
    void squidOffersNegotiateThenBasic();
    void credentialsFile_data();
    void credentialsFile();
    void cleanupTestCase();

private:
    quint16 portOf(Proxy proxy) const;
    // curl through proxy (at proxyHost) to target, through a tunnel (-p),
    // with the given options (scheme and -U user:password); it runs while
    // the event loop serves the destination.
    CurlResult curl(const QString &proxyHost, quint16 proxyPort, const QStringList &options, const QString &target);

    KdcFixture m_kdc;
    std::unique_ptr<SquidFixture> m_squid[4];
    TinyproxyFixture m_tinyproxy{TinyproxyFixture::Auth::Basic};
};

void tst_AuthProxies::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("curl is not installed (make test installs it)");
    QElapsedTimer clock;
    clock.start();
    QUORVEL_START_KDC(m_kdc);
    qInfo("KDC started in %lld ms", clock.restart());
    QString why;
    QVERIFY2(m_kdc.kinit(&why), qPrintable(why));
    qInfo("kinit took %lld ms", clock.restart());

    const SquidFixture::Schemes schemes[] = {SquidFixture::Basic, SquidFixture::Digest, SquidFixture::Negotiate,
                                             SquidFixture::Negotiate | SquidFixture::Basic};
    for (int i = 0; i < 4; ++i) {
        m_squid[i] = std::make_unique<SquidFixture>(schemes[i], &m_kdc);
        QUORVEL_START_SQUID(*m_squid[i]);
        qInfo("squid (schemes 0x%x) started in %lld ms", unsigned(schemes[i]), clock.restart());
    }
    QUORVEL_START_TINYPROXY(m_tinyproxy);
    qInfo("tinyproxy started in %lld ms", clock.restart());
}

quint16 tst_AuthProxies::portOf(Proxy proxy) const
{
    switch (proxy) {
    case Proxy::SquidBasic:
        return m_squid[0]->port();
    case Proxy::SquidDigest:
        return m_squid[1]->port();
    case Proxy::SquidNegotiate:
        return m_squid[2]->port();
    case Proxy::SquidNegotiateAndBasic:
        return m_squid[3]->port();
    case Proxy::TinyproxyBasic:
        break;
    }
    return m_tinyproxy.port();
}

CurlResult tst_AuthProxies::curl(const QString &proxyHost, quint16 proxyPort, const QStringList &options,
                                 const QString &target)
{
    QProcess curl;
    QProcessEnvironment env = m_kdc.clientEnvironment();
    // The proxy is the one named here, whatever the test's environment says.
    for (const char *name : {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
        env.remove(QLatin1String(name));
    curl.setProcessEnvironment(env);
    // -4: localhost is 127.0.0.1, where the proxies listen.
    QStringList args{QStringLiteral("-sS"), QStringLiteral("-4"), QStringLiteral("--max-time"),
                     QString::number(CurlLimitSeconds), QStringLiteral("-p"), QStringLiteral("-x"),
                     QStringLiteral("http://%1:%2").arg(proxyHost).arg(proxyPort), QStringLiteral("-w"),
                     QStringLiteral("\n%{http_connect}")};
    args << options << QStringLiteral("telnet://") + target;
    curl.start(QStringLiteral("curl"), args);
    CurlResult result;
    if (!curl.waitForStarted(Wait))
        return result;
    curl.closeWriteChannel();
    // The destination is served by this event loop while curl runs.
    if (!QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, Wait)) {
        curl.kill();
        curl.waitForFinished(Wait);
        return result;
    }
    const QByteArray out = curl.readAllStandardOutput();
    const qsizetype lastLine = out.lastIndexOf('\n');
    result.ran = true;
    result.connectStatus = out.mid(lastLine + 1);
    result.received = out.left(lastLine);
    result.errors = curl.readAllStandardError();
    return result;
}

void tst_AuthProxies::credentials_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QStringList>("right");
    QTest::addColumn<QStringList>("wrong");
    // tinyproxy answers wrong credentials with 401, not 407.
    QTest::addColumn<QByteArray>("wrongStatus");

    const QString squidUser = SquidFixture::userName() + QLatin1Char(':');
    const QString tinyUser = TinyproxyFixture::userName() + QLatin1Char(':');
    const QString localhost = QStringLiteral("localhost");
    const QString address = QStringLiteral("127.0.0.1");
    const QString basic = QStringLiteral("--proxy-basic");
    const QString digest = QStringLiteral("--proxy-digest");
    const QString negotiate = QStringLiteral("--proxy-negotiate");
    const QString user = QStringLiteral("-U");
    const QByteArray Proxy407("407");
    // For Negotiate, "wrong" is a scheme that proxy does not take.
    QTest::newRow("squid Basic") << Proxy::SquidBasic << address
                                 << QStringList{basic, user, squidUser + SquidFixture::password()}
                                 << QStringList{basic, user, squidUser + QStringLiteral("wrong")} << Proxy407;
    QTest::newRow("squid Digest") << Proxy::SquidDigest << address
                                  << QStringList{digest, user, squidUser + SquidFixture::password()}
                                  << QStringList{digest, user, squidUser + QStringLiteral("wrong")} << Proxy407;
    QTest::newRow("squid Negotiate, HTTP@localhost")
        << Proxy::SquidNegotiate << localhost << QStringList{negotiate, user, QStringLiteral(":")}
        << QStringList{basic, user, squidUser + SquidFixture::password()} << Proxy407;
    QTest::newRow("squid Negotiate, HTTP@127.0.0.1")
        << Proxy::SquidNegotiate << address << QStringList{negotiate, user, QStringLiteral(":")}
        << QStringList{digest, user, squidUser + SquidFixture::password()} << Proxy407;
    QTest::newRow("squid Negotiate and Basic, ticket")
        << Proxy::SquidNegotiateAndBasic << localhost << QStringList{negotiate, user, QStringLiteral(":")}
        << QStringList{basic, user, squidUser + QStringLiteral("wrong")} << Proxy407;
    QTest::newRow("squid Negotiate and Basic, password")
        << Proxy::SquidNegotiateAndBasic << localhost << QStringList{basic, user, squidUser + SquidFixture::password()}
        << QStringList{digest, user, squidUser + SquidFixture::password()} << Proxy407;
    QTest::newRow("tinyproxy Basic") << Proxy::TinyproxyBasic << address
                                     << QStringList{basic, user, tinyUser + TinyproxyFixture::password()}
                                     << QStringList{basic, user, tinyUser + QStringLiteral("wrong")}
                                     << QByteArray("401");
}

// 407 without credentials and with wrong ones (or a scheme the proxy does
// not take), and no connection to the destination; 200 and the tunnel with
// the right ones.
void tst_AuthProxies::credentials()
{
    QFETCH(Proxy, proxy);
    QFETCH(QString, proxyHost);
    QFETCH(QStringList, right);
    QFETCH(QStringList, wrong);
    QFETCH(QByteArray, wrongStatus);
    DestinationServer destination(DestinationServer::Mode::SendThenClose, Greeting);
    QVERIFY(destination.isListening());
    const QString target = QStringLiteral("127.0.0.1:%1").arg(destination.port());

    const CurlResult none = curl(proxyHost, portOf(proxy), {}, target);
    QVERIFY(none.ran);
    QCOMPARE(none.connectStatus, QByteArray("407"));
    const CurlResult refused = curl(proxyHost, portOf(proxy), wrong, target);
    QVERIFY(refused.ran);
    QCOMPARE(refused.connectStatus, wrongStatus);
    QCOMPARE(destination.connectionCount(), 0);

    const CurlResult accepted = curl(proxyHost, portOf(proxy), right, target);
    QVERIFY2(accepted.ran, accepted.errors.constData());
    QCOMPARE(accepted.connectStatus, QByteArray("200"));
    QCOMPARE(accepted.received, Greeting);
    QCOMPARE(destination.connectionCount(), 1);
}

void tst_AuthProxies::offMachineTargetRefused_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<QStringList>("right");
    QTest::addColumn<QString>("target");
    const QString user = QStringLiteral("-U");
    const QStringList squid{QStringLiteral("--proxy-basic"), user,
                            SquidFixture::userName() + QLatin1Char(':') + SquidFixture::password()};
    const QStringList tinyproxy{QStringLiteral("--proxy-basic"), user,
                                TinyproxyFixture::userName() + QLatin1Char(':') + TinyproxyFixture::password()};
    for (const char *target : {"192.0.2.1:22", "127.0.0.2:22", "[2001:db8::1]:22"}) {
        QTest::addRow("squid, %s", target) << Proxy::SquidBasic << squid << QString::fromLatin1(target);
        QTest::addRow("tinyproxy, %s", target) << Proxy::TinyproxyBasic << tinyproxy << QString::fromLatin1(target);
    }
}

// Even with the right credentials, a target off this machine (or another
// loopback address) is refused before the proxy connects anywhere.
void tst_AuthProxies::offMachineTargetRefused()
{
    QFETCH(Proxy, proxy);
    QFETCH(QStringList, right);
    QFETCH(QString, target);
    const CurlResult result = curl(QStringLiteral("127.0.0.1"), portOf(proxy), right, target);
    QVERIFY(result.ran);
    QCOMPARE(result.connectStatus, QByteArray("403"));
}

// squid's access log names the Kerberos principal of a Negotiate tunnel (its
// line is written when the tunnel has ended).
void tst_AuthProxies::negotiateNamesThePrincipal()
{
    DestinationServer destination(DestinationServer::Mode::SendThenClose, Greeting);
    const CurlResult result =
        curl(QStringLiteral("localhost"), portOf(Proxy::SquidNegotiateAndBasic),
             {QStringLiteral("--proxy-negotiate"), QStringLiteral("-U"), QStringLiteral(":")},
             QStringLiteral("127.0.0.1:%1").arg(destination.port()));
    QCOMPARE(result.connectStatus, QByteArray("200"));
    const QString line =
        QStringLiteral("CONNECT 127.0.0.1:%1 %2 ").arg(destination.port()).arg(KdcFixture::userPrincipal());
    QTRY_VERIFY2_WITH_TIMEOUT(m_squid[3]->accessLog().contains(line), qPrintable(m_squid[3]->accessLog()), Wait);
}

// The challenge of a proxy that takes both: Negotiate first, then Basic with
// its realm, on a connection squid keeps open for the next leg.
void tst_AuthProxies::squidOffersNegotiateThenBasic()
{
    LoopbackSocket client;
    client.connectToPort(portOf(Proxy::SquidNegotiateAndBasic));
    client.write("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.received().contains("\r\n\r\n"), Wait);
    const QByteArray head = client.received().left(client.received().indexOf("\r\n\r\n") + 2);
    QVERIFY2(head.startsWith("HTTP/1.1 407 "), head.constData());
    const qsizetype negotiate = head.indexOf("\r\nProxy-Authenticate: Negotiate\r\n");
    const qsizetype basic =
        head.indexOf("\r\nProxy-Authenticate: Basic realm=\"" + SquidFixture::realm().toUtf8() + "\"\r\n");
    QVERIFY2(negotiate > 0 && basic > negotiate, head.constData());
    QVERIFY2(head.contains("\r\nConnection: keep-alive\r\n"), head.constData());
}

void tst_AuthProxies::credentialsFile_data()
{
    QTest::addColumn<QFileDevice::Permissions>("permissions");
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("owner only, LF") << CredentialsFile::OwnerOnly << QByteArray("\n");
    QTest::newRow("owner only, CR LF") << CredentialsFile::OwnerOnly << QByteArray("\r\n");
    QTest::newRow("group can read, no line end")
        << (CredentialsFile::OwnerOnly | QFileDevice::ReadGroup) << QByteArray();
}

// The file a command is given holds exactly the line, with exactly the
// permissions asked for.
void tst_AuthProxies::credentialsFile()
{
    QFETCH(QFileDevice::Permissions, permissions);
    QFETCH(QByteArray, lineEnd);
    CredentialsFile file;
    QVERIFY(file.write(SquidFixture::userName(), SquidFixture::password(), permissions, lineEnd));
    QFile written(file.path());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QString line = SquidFixture::userName() + QLatin1Char(':') + SquidFixture::password();
    QCOMPARE(written.readAll(), line.toUtf8() + lineEnd);
    // The user bits (what Qt reports for the process's own access) aside.
    const QFileDevice::Permissions mask = ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QCOMPARE(written.permissions() & mask, permissions & mask);
}

void tst_AuthProxies::cleanupTestCase()
{
    QElapsedTimer clock;
    clock.start();
    for (auto &squid : m_squid) {
        if (squid)
            squid->stop();
    }
    qInfo("squid stopped in %lld ms", clock.restart());
    m_tinyproxy.stop();
    m_kdc.stop();
    qInfo("tinyproxy and KDC stopped in %lld ms", clock.restart());
}

QTEST_GUILESS_MAIN(tst_AuthProxies)
#include "tst_authproxies.moc"
