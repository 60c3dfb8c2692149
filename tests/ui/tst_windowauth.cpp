// The window behind a real proxy that asks who the user is: squid asking for
// Basic, Digest or Negotiate (a ticket from a KDC of the test's own), the
// dialog typed by keyboard, the credentials kept for the run, the keyring of
// a real gnome-keyring-daemon on a private session bus. squid tunnels only
// to loopback; the destination is an echo server on 127.0.0.1.
//
// Built twice: with a keyring on the bus, and (QUORVEL_NO_KEYRING) with a
// bus where nothing answers for one.
#include "DestinationServer.h"
#include "FrmMain.h"
#include "KdcFixture.h"
#include "KeepingClient.h"
#include "KeyringFixture.h"
#include "LoopbackListener.h"
#include "NtlmProxyFixture.h"
#include "Payload.h"
#include "ProxyAuthDialog.h"
#include "ProxyKeyring.h"
#include "SquidFixture.h"
#include "TrafficLog.h"
#include "TunnelMessages.h"
#include "WindowCredentials.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int Wait = 10000;
// How long nothing must happen before a test believes nothing will.
constexpr int Quiet = 500;

#ifdef QUORVEL_NO_KEYRING
constexpr KeyringFixture::Kind BusKind = KeyringFixture::Kind::NoKeyring;
#else
constexpr KeyringFixture::Kind BusKind = KeyringFixture::Kind::Keyring;
#endif

} // namespace

class TestWindowAuth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void passwordByTheDialog_data();
    void passwordByTheDialog();
    void ntlmByTheDialog_data();
    void ntlmByTheDialog();
    void logHoldsWhatTheClientGot();
    void proxyClosedWhileAskingIsConnectedAnew();
    void answerTimeLimitWaitsForTheDialog();
    void refusedCredentialsAskAgainOnce();
    void escapeGivesTheErrorLine();
    void kerberosTicketWithoutAsking();
    void dialogClosesWhenTheClientGoes_data();
    void dialogClosesWhenTheClientGoes();
    void openProxyAnswerPassesAsItIs();
    void keyringRoundTrip();
    void staleKeyringEntryIsReplacedOrRemoved_data();
    void staleKeyringEntryIsReplacedOrRemoved();
    void rememberDisabledWithoutAKeyring();

private:
    void makeWindow(const TimeLimits &limits = TimeLimits{});
    // Fills the fields for this proxy and a free listen port; Connect.
    void connectThrough(quint16 proxyPort);
    void pressConnect();
    void pressDisconnect();
    ProxyAuthDialog *dialog() const { return m_window->credentials().dialog(); }
    // The user moves to the open dialog and types into it.
    void answerDialog(const QString &user, const QString &password, bool remember = false);
    // A client of the listen port that has its tunnel: squid's 200, then the echo.
    void expectTunnel(KeepingClient &client);
    bool dialogStaysShut();

    KdcFixture m_kdc;
    KeyringFixture m_bus{BusKind};
    QTemporaryDir m_logDir;
    DestinationServer m_destination{DestinationServer::Mode::Echo};
    std::unique_ptr<FrmMain> m_window;
    quint16 m_listenPort = 0;
};

void TestWindowAuth::initTestCase()
{
    QUORVEL_START_KEYRING(m_bus, BusKind);
    // This process's keyring and Kerberos calls use the test's own: libsecret
    // and GSSAPI read these when first used.
    const QProcessEnvironment bus = m_bus.environment(QProcessEnvironment());
    for (const QString &name : bus.keys())
        qputenv(name.toLocal8Bit().constData(), bus.value(name).toLocal8Bit());
    QUORVEL_START_KDC(m_kdc);
    const QProcessEnvironment kerberos = m_kdc.clientEnvironment(QProcessEnvironment());
    for (const QString &name : kerberos.keys())
        qputenv(name.toLocal8Bit().constData(), kerberos.value(name).toLocal8Bit());
    QVERIFY(m_destination.isListening());
}

void TestWindowAuth::init()
{
    // No ticket unless a test gets one (there may be no cache to empty yet).
    QString why;
    m_kdc.destroyTickets(&why);
    makeWindow();
}

void TestWindowAuth::cleanup()
{
    m_window.reset();
}

void TestWindowAuth::makeWindow(const TimeLimits &limits)
{
    m_window.reset();
    FrmMain::Parts parts;
    parts.log = std::make_unique<TrafficLog>(m_logDir.filePath(QStringLiteral("debug.log")));
    parts.limits = limits;
    m_window = std::make_unique<FrmMain>(std::move(parts));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // The keyring's probe has answered before the first question.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->credentials().keyringKnown(), Wait);
}

void TestWindowAuth::pressConnect()
{
    auto *button = m_window->findChild<QWidget *>("cmdConnect");
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestWindowAuth::pressDisconnect()
{
    auto *button = m_window->findChild<QWidget *>("cmdDisconnect");
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestWindowAuth::connectThrough(quint16 proxyPort)
{
    m_listenPort = LoopbackListener::unusedPort();
    QVERIFY(m_listenPort);
    const QStringList names{"txtProxy", "txtProxyPort", "txtDest", "txtDestPort", "txtListen"};
    const QStringList typed{"127.0.0.1", QString::number(proxyPort), "127.0.0.1",
                            QString::number(m_destination.port()), QString::number(m_listenPort)};
    for (qsizetype i = 0; i < names.size(); ++i)
        m_window->findChild<QLineEdit *>(names[i])->setText(typed[i]);
    pressConnect();
}

void TestWindowAuth::answerDialog(const QString &user, const QString &password, bool remember)
{
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking() && dialog()->isVisible(), Wait);
    dialog()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog(), Wait));
    auto *userField = dialog()->findChild<QLineEdit *>("txtUser");
    if (dialog()->focusWidget() == userField) {
        userField->selectAll();
        QTest::keyClicks(userField, user);
        QTest::keyClick(userField, Qt::Key_Tab);
    } else {
        QCOMPARE(userField->text(), user);
    }
    QCOMPARE(dialog()->focusWidget()->objectName(), QStringLiteral("txtPassword"));
    QTest::keyClicks(dialog()->focusWidget(), password);
    auto *box = dialog()->findChild<QCheckBox *>("chkRemember");
    if (box->isChecked() != remember) {
        QTest::keyClick(dialog()->focusWidget(), Qt::Key_Tab);
        QCOMPARE(dialog()->focusWidget(), box);
        QTest::keyClick(box, Qt::Key_Space);
        QCOMPARE(box->isChecked(), remember);
        QTest::keyClick(box, Qt::Key_Backtab);
    }
    QTest::keyClick(dialog()->focusWidget(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog()->isVisible(), Wait);
}

void TestWindowAuth::expectTunnel(KeepingClient &client)
{
    QTRY_VERIFY2_WITH_TIMEOUT(client.afterGreeting().contains("\r\n\r\n"), client.received.constData(), Wait);
    QVERIFY2(client.afterGreeting().startsWith("HTTP/1.1 200 "), client.received.constData());
    // The client never sees a 407 leg.
    QVERIFY2(!client.received.contains(" 407 "), client.received.constData());
    const QByteArray payload = Payload::allByteValues();
    const qsizetype before = client.received.size();
    client.socket.write(payload);
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), before + payload.size(), Wait);
    QCOMPARE(client.received.mid(before), payload);
}

bool TestWindowAuth::dialogStaysShut()
{
    QTest::qWait(Quiet);
    return !dialog()->isVisible() && !dialog()->isAsking();
}

void TestWindowAuth::passwordByTheDialog_data()
{
    QTest::addColumn<int>("schemes");
    QTest::addColumn<QString>("asked");
    QTest::newRow("Basic") << int(SquidFixture::Basic) << "Basic";
    QTest::newRow("Digest") << int(SquidFixture::Digest) << "Digest";
    QTest::newRow("Digest before Basic") << int(SquidFixture::Digest | SquidFixture::Basic) << "Digest";
}

// The first client waits for the dialog and gets its tunnel; the next one
// is not asked: what the proxy accepted is kept for the run.
void TestWindowAuth::passwordByTheDialog()
{
    QFETCH(int, schemes);
    QFETCH(QString, asked);
    SquidFixture squid{SquidFixture::Schemes(schemes)};
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());

    KeepingClient first(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    const QString question = dialog()->findChild<QLabel *>("lblQuestion")->text();
    QVERIFY2(question.contains(QStringLiteral("127.0.0.1:%1").arg(squid.port())) && question.contains(asked)
                 && question.contains(SquidFixture::realm()),
             qPrintable(question));
    QCOMPARE(dialog()->findChild<QLabel *>("lblBasicWarning")->isVisibleTo(dialog()), asked == "Basic");
    // While the dialog is open the client has its greeting and nothing more.
    QTest::qWait(Quiet);
    QCOMPARE(first.received, TunnelMessages::greetingText());
    answerDialog(SquidFixture::userName(), SquidFixture::password());
    expectTunnel(first);

    first.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(first.socket.state() == QAbstractSocket::UnconnectedState, Wait);
    pressDisconnect();
    pressConnect();
    KeepingClient second(m_listenPort);
    expectTunnel(second);
    QVERIFY(dialogStaysShut());
    QVERIFY2(squid.accessLog().count(SquidFixture::userName()) >= 1, qPrintable(squid.accessLog()));
}

void TestWindowAuth::ntlmByTheDialog_data()
{
    QTest::addColumn<NtlmProxyFixture::Mode>("mode");
    QTest::addColumn<QString>("asked");
    QTest::newRow("NTLM") << NtlmProxyFixture::Mode::Ntlm << "NTLM";
    QTest::newRow("Negotiate without a ticket") << NtlmProxyFixture::Mode::Negotiate << "NTLM inside Negotiate";
}

// A proxy of a Windows domain: NTLMv2 checked by GSSAPI's own acceptor,
// the user typed as DOMAIN\user.
void TestWindowAuth::ntlmByTheDialog()
{
    QFETCH(NtlmProxyFixture::Mode, mode);
    QFETCH(QString, asked);
    NtlmProxyFixture proxy(mode);
    QUORVEL_START_NTLM_PROXY(proxy);
    connectThrough(proxy.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    const QString question = dialog()->findChild<QLabel *>("lblQuestion")->text();
    QVERIFY2(question.contains(asked), qPrintable(question));
    QVERIFY(!dialog()->findChild<QLabel *>("lblBasicWarning")->isVisibleTo(dialog()));
    answerDialog(NtlmProxyFixture::domain() + QLatin1Char('\\') + NtlmProxyFixture::user(),
                 NtlmProxyFixture::password());
    expectTunnel(client);
    QVERIFY2(proxy.events().join(' ').contains("accepted"), qPrintable(proxy.events().join('\n')));
}

// The log holds the bytes the client got: no 407 leg, no credentials.
void TestWindowAuth::logHoldsWhatTheClientGot()
{
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    const QString path = m_logDir.filePath(QStringLiteral("debug.log"));
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    answerDialog(SquidFixture::userName(), SquidFixture::password());
    expectTunnel(client);
    client.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(client.socket.state() == QAbstractSocket::UnconnectedState, Wait);
    m_window.reset();
    QFile log(path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY2(text.contains("HTTP/1.1 200 "), text.constData());
    for (const QByteArray &never : {QByteArray(" 407 "), QByteArray("Proxy-Authorization"),
                                    SquidFixture::password().toUtf8(),
                                    (SquidFixture::userName() + ':' + SquidFixture::password()).toUtf8().toBase64()})
        QVERIFY2(!text.contains(never), never.constData());
    makeWindow();
}

// A proxy that closes its connection after the 407, while the dialog is
// open: the answer goes on a new connection, to the proxy the tunnel began
// with even though the field was edited meanwhile. The stand-in plays both
// proxy and destination itself (it echoes), so it connects nowhere.
void TestWindowAuth::proxyClosedWhileAskingIsConnectedAnew()
{
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> legs;
    QByteArray secondRequest;
    connect(&proxy, &QTcpServer::newConnection, &proxy, [&] {
        QTcpSocket *peer = proxy.nextPendingConnection();
        const bool first = legs.isEmpty();
        legs << peer;
        auto request = std::make_shared<QByteArray>();
        auto tunnel = std::make_shared<bool>(false);
        connect(peer, &QTcpSocket::readyRead, peer, [=, &secondRequest] {
            if (*tunnel) {
                peer->write(peer->readAll());
                return;
            }
            *request += peer->readAll();
            const qsizetype end = request->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            if (first) {
                peer->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"stand-in\"\r\nConnection: close\r\n"
                            "Content-Length: 0\r\n\r\n");
                peer->disconnectFromHost();
                return;
            }
            secondRequest = request->left(end + 4);
            peer->write("HTTP/1.1 200 Connection established\r\n\r\n");
            *tunnel = true;
            const QByteArray rest = request->mid(end + 4);
            if (!rest.isEmpty())
                peer->write(rest);
        });
    });
    connectThrough(proxy.serverPort());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(legs.size(), 1, Wait);
    QTRY_VERIFY_WITH_TIMEOUT(legs[0]->state() == QAbstractSocket::UnconnectedState, Wait);
    m_window->findChild<QLineEdit *>("txtProxyPort")->setText(QString::number(LoopbackListener::unusedPort()));
    answerDialog(QStringLiteral("alice"), QStringLiteral("s3cret"));
    QTRY_COMPARE_WITH_TIMEOUT(legs.size(), 2, Wait);
    QTRY_VERIFY_WITH_TIMEOUT(!secondRequest.isEmpty(), Wait);
    QVERIFY2(secondRequest.contains("Proxy-Authorization: Basic " + QByteArray("alice:s3cret").toBase64()),
             secondRequest.constData());
    QTRY_VERIFY2_WITH_TIMEOUT(client.afterGreeting().startsWith("HTTP/1.1 200 Connection established\r\n\r\n"),
                              client.received.constData(), Wait);
    client.socket.write("ping");
    QTRY_VERIFY_WITH_TIMEOUT(client.received.endsWith("ping"), Wait);
    QVERIFY(!client.received.contains(" 407 "));
}

// The proxy's answer time limit is the proxy's, not the user's: a dialog
// open for longer than it still gets its tunnel.
void TestWindowAuth::answerTimeLimitWaitsForTheDialog()
{
    // Long enough for squid's first 407 on a loaded machine (its helpers
    // start at the first request); the dialog then stays open for twice as long.
    TimeLimits limits;
    limits.connectTimeout = 4000;
    makeWindow(limits);
    SquidFixture squid(SquidFixture::Digest);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    QTest::qWait(2 * limits.connectTimeout);
    QCOMPARE(client.received, TunnelMessages::greetingText());
    QVERIFY(dialog()->isAsking());
    answerDialog(SquidFixture::userName(), SquidFixture::password());
    expectTunnel(client);
}

void TestWindowAuth::refusedCredentialsAskAgainOnce()
{
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    answerDialog(SquidFixture::userName(), QStringLiteral("wrong"));
    // Asked again, saying why, with the user filled in.
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    QVERIFY(dialog()->findChild<QLabel *>("lblRefused")->isVisibleTo(dialog()));
    QCOMPARE(dialog()->findChild<QLineEdit *>("txtUser")->text(), SquidFixture::userName());
    answerDialog(SquidFixture::userName(), SquidFixture::password());
    expectTunnel(client);
}

// Escape: the waiting client gets the error line and keeps its connection,
// as after any proxy failure; the next Connect asks again.
void TestWindowAuth::escapeGivesTheErrorLine()
{
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    dialog()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog(), Wait));
    QTest::keyClick(dialog()->focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY2_WITH_TIMEOUT(client.afterGreeting().endsWith("\r\n"), client.received.constData(), Wait);
    QVERIFY2(client.afterGreeting().startsWith("Qu/1.5 Error 10013/"), client.received.constData());
    QCOMPARE(client.afterGreeting().count('\n'), 1);
    // The proxy's 407 answer never reaches the client (the error line names
    // the proxy's port, which may hold the digits 407).
    QVERIFY2(!client.received.contains(" 407 "), client.received.constData());
    QTest::qWait(Quiet);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    QVERIFY(!dialog()->isVisible());

    client.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(client.socket.state() == QAbstractSocket::UnconnectedState, Wait);
    pressDisconnect();
    pressConnect();
    KeepingClient next(m_listenPort);
    answerDialog(SquidFixture::userName(), SquidFixture::password());
    expectTunnel(next);
}

void TestWindowAuth::kerberosTicketWithoutAsking()
{
    SquidFixture squid(SquidFixture::Negotiate, &m_kdc);
    QUORVEL_START_SQUID(squid);
    // Without a ticket the password is asked for; Escape.
    connectThrough(squid.port());
    {
        KeepingClient client(m_listenPort);
        QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
        dialog()->reject();
        QTRY_VERIFY2_WITH_TIMEOUT(client.afterGreeting().startsWith("Qu/1.5 Error 10013/"),
                                  client.received.constData(), Wait);
        client.socket.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(client.socket.state() == QAbstractSocket::UnconnectedState, Wait);
    }
    // A ticket got while the window runs is used by the next client, unasked.
    QString why;
    QVERIFY2(m_kdc.kinit(&why), qPrintable(why));
    pressDisconnect();
    pressConnect();
    KeepingClient client(m_listenPort);
    expectTunnel(client);
    QVERIFY(dialogStaysShut());
    // squid writes a tunnel's line when it ends.
    client.socket.disconnectFromHost();
    QTRY_VERIFY2_WITH_TIMEOUT(squid.accessLog().contains(KdcFixture::userPrincipal()), qPrintable(squid.accessLog()),
                              Wait);
}

void TestWindowAuth::dialogClosesWhenTheClientGoes_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("client goes") << "client";
    QTest::newRow("Disconnect") << "disconnect";
    QTest::newRow("Connect again") << "connect";
    QTest::newRow("window closes") << "window";
}

void TestWindowAuth::dialogClosesWhenTheClientGoes()
{
    QFETCH(QString, how);
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    QPointer<ProxyAuthDialog> open = dialog();
    if (how == "client") {
        client.socket.abort();
    } else if (how == "disconnect") {
        pressDisconnect();
    } else if (how == "connect") {
        pressDisconnect();
        pressConnect();
    } else {
        m_window.reset();
        QVERIFY(!open);
        makeWindow();
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!dialog()->isVisible() && !dialog()->isAsking(), Wait);
    // No error line is added to what the client got.
    QVERIFY(!client.received.contains("Error"));
}

// An open proxy's answer reaches the client byte for byte as it always did:
// a proxy of the test's own that answers 200 with a header.
void TestWindowAuth::openProxyAnswerPassesAsItIs()
{
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    connectThrough(proxy.serverPort());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(proxy.hasPendingConnections(), Wait);
    QTcpSocket *peer = proxy.nextPendingConnection();
    QByteArray request;
    QTRY_VERIFY_WITH_TIMEOUT((request += peer->readAll()).endsWith("\r\n\r\n"), Wait);
    QCOMPARE(request, QByteArray("CONNECT 127.0.0.1:") + QByteArray::number(m_destination.port())
                          + " HTTP/1.0\r\n\r\n");
    // The status line in two pieces, the rest and the destination's first bytes in one.
    peer->write("HTTP/1.0 200 Conn");
    peer->flush();
    QTest::qWait(Quiet / 5);
    peer->write("ection established\r\nX-Via: test\r\n\r\nSSH-2.0-x\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.afterGreeting().endsWith("SSH-2.0-x\r\n"), Wait);
    QCOMPARE(client.afterGreeting(),
             QByteArray("HTTP/1.0 200 Connection established\r\nX-Via: test\r\n\r\nSSH-2.0-x\r\n"));
    client.socket.write("hello");
    QByteArray relayed;
    QTRY_VERIFY_WITH_TIMEOUT((relayed += peer->readAll()) == "hello", Wait);
    QVERIFY(dialogStaysShut());
}

void TestWindowAuth::keyringRoundTrip()
{
    if (BusKind == KeyringFixture::Kind::NoKeyring)
        QSKIP("no keyring on this bus");
    SquidFixture squid(SquidFixture::Digest);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    {
        KeepingClient client(m_listenPort);
        answerDialog(SquidFixture::userName(), SquidFixture::password(), true);
        expectTunnel(client);
    }
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(squid.port());
    ProxyKeyring keyring;
    QSignalSpy read(&keyring, &ProxyKeyring::readDone);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            read.clear();
            keyring.read(proxy);
            return read.wait(Wait) && read[0][1].value<std::optional<ProxyKeyring::Entry>>().has_value();
        }(),
        Wait);

    // The next run uses it without asking.
    makeWindow();
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    expectTunnel(client);
    QVERIFY(dialogStaysShut());
}

void TestWindowAuth::staleKeyringEntryIsReplacedOrRemoved_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("replaced") << true;
    QTest::newRow("unticked: removed") << false;
}

// A keyring entry the proxy refuses asks again, with the box ticked; the
// answer replaces the entry, or with the box unticked removes it.
void TestWindowAuth::staleKeyringEntryIsReplacedOrRemoved()
{
    QFETCH(bool, keep);
    if (BusKind == KeyringFixture::Kind::NoKeyring)
        QSKIP("no keyring on this bus");
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(squid.port());
    ProxyKeyring keyring;
    QSignalSpy stored(&keyring, &ProxyKeyring::stored);
    ProxyKeyring::Entry stale;
    stale.user = SquidFixture::userName().toUtf8();
    stale.password = "an old password";
    stale.scheme = "Basic";
    keyring.store(proxy, stale);
    QVERIFY(stored.wait(Wait));
    QVERIFY(stored[0][1].toBool());

    makeWindow();
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    QVERIFY(dialog()->findChild<QLabel *>("lblRefused")->isVisibleTo(dialog()));
    QVERIFY(dialog()->findChild<QCheckBox *>("chkRemember")->isChecked());
    answerDialog(SquidFixture::userName(), SquidFixture::password(), keep);
    expectTunnel(client);

    QSignalSpy read(&keyring, &ProxyKeyring::readDone);
    const auto entry = [&] {
        read.clear();
        keyring.read(proxy);
        return read.wait(Wait) ? read[0][1].value<std::optional<ProxyKeyring::Entry>>()
                               : std::optional<ProxyKeyring::Entry>();
    };
    if (keep)
        QTRY_VERIFY_WITH_TIMEOUT(entry() && entry()->password == SquidFixture::password().toUtf8(), Wait);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!entry(), Wait);
}

void TestWindowAuth::rememberDisabledWithoutAKeyring()
{
    SquidFixture squid(SquidFixture::Basic);
    QUORVEL_START_SQUID(squid);
    connectThrough(squid.port());
    KeepingClient client(m_listenPort);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isAsking(), Wait);
    auto *box = dialog()->findChild<QCheckBox *>("chkRemember");
    QCOMPARE(box->isEnabled(), BusKind == KeyringFixture::Kind::Keyring);
    QCOMPARE(box->accessibleDescription().isEmpty(), BusKind == KeyringFixture::Kind::Keyring);
    QVERIFY(!box->isChecked());
}

QTEST_MAIN(TestWindowAuth)
#include "tst_windowauth.moc"
