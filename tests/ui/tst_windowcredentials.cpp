// Where the window's tunnels get a proxy password: kept for the run per
// proxy and scheme once accepted, never offered for a weaker scheme, Escape
// refusing a proxy until Connect, answers reaching only the tunnel that
// asked. No keyring answers on this test's bus, so every question that
// memory cannot answer opens the dialog.
#include "ProxyAuthDialog.h"
#include "WindowCredentialSource.h"
#include "WindowCredentials.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

#include <sys/prctl.h>

namespace {

constexpr int Wait = 5000;

CredentialRequest request(AuthScheme scheme, quint16 port = 3128, bool refused = false)
{
    CredentialRequest r;
    r.proxyHost = QStringLiteral("127.0.0.1");
    r.proxyPort = port;
    r.scheme = scheme;
    r.realm = "staff";
    r.refused = refused;
    if (refused)
        r.refusedUser = "alice";
    return r;
}

// One tunnel's source and what it was told.
struct Tunnel {
    std::unique_ptr<WindowCredentialSource> source;
    std::unique_ptr<QSignalSpy> provided;
    std::unique_ptr<QSignalSpy> declined;

    explicit Tunnel(WindowCredentials *credentials)
        : source(std::make_unique<WindowCredentialSource>(credentials)),
          provided(std::make_unique<QSignalSpy>(source.get(), &CredentialSource::provided)),
          declined(std::make_unique<QSignalSpy>(source.get(), &CredentialSource::declined))
    {
    }
    QByteArray password() const
    {
        return provided->isEmpty() ? QByteArray() : provided->last()[0].value<ProxyCredentials>().password();
    }
};

} // namespace

class TestWindowCredentials : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // First: every later test makes the process undumpable.
    void holdingAPasswordForbidsCoreDumps();
    void keptPerProxyAndScheme_data();
    void keptPerProxyAndScheme();
    void onlyWhatTheProxyAcceptedIsKept();
    void refusedIsAskedAgainNotOffered();
    void escapeRefusesTheProxyUntilConnect();
    void anAnswerReachesOnlyTheTunnelThatAsked();

private:
    // The dialog is open for a question; the user types a password and logs in.
    void answer(const QByteArray &password, const QString &user = QStringLiteral("alice"));
    ProxyAuthDialog *dialog() const { return m_credentials->dialog(); }

    std::unique_ptr<QWidget> m_window;
    WindowCredentials *m_credentials = nullptr;
};

void TestWindowCredentials::initTestCase()
{
    qRegisterMetaType<ProxyCredentials>();
    // No session bus: the keyring is unavailable.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
}

void TestWindowCredentials::init()
{
    m_window = std::make_unique<QWidget>();
    m_credentials = new WindowCredentials(m_window.get());
    QTRY_VERIFY_WITH_TIMEOUT(m_credentials->keyringKnown(), Wait);
}

void TestWindowCredentials::cleanup()
{
    m_window.reset();
}

void TestWindowCredentials::answer(const QByteArray &password, const QString &user)
{
    QVERIFY(dialog()->isAsking());
    dialog()->findChild<QLineEdit *>("txtUser")->setText(user);
    QTest::keyClicks(dialog()->findChild<QLineEdit *>("txtPassword"), QString::fromUtf8(password));
    dialog()->accept();
}

void TestWindowCredentials::keptPerProxyAndScheme_data()
{
    QTest::addColumn<AuthScheme>("given");
    QTest::addColumn<AuthScheme>("askedLater");
    QTest::addColumn<quint16>("laterPort");
    QTest::addColumn<bool>("reused");
    QTest::newRow("same scheme") << AuthScheme::Digest << AuthScheme::Digest << quint16(3128) << true;
    QTest::newRow("other port") << AuthScheme::Digest << AuthScheme::Digest << quint16(3129) << false;
    QTest::newRow("Digest's password, then Basic") << AuthScheme::Digest << AuthScheme::Basic << quint16(3128)
                                                   << false;
    QTest::newRow("NTLM's password, then Basic") << AuthScheme::Ntlm << AuthScheme::Basic << quint16(3128) << false;
    QTest::newRow("Basic's, then Digest") << AuthScheme::Basic << AuthScheme::Digest << quint16(3128) << false;
}

void TestWindowCredentials::keptPerProxyAndScheme()
{
    QFETCH(AuthScheme, given);
    QFETCH(AuthScheme, askedLater);
    QFETCH(quint16, laterPort);
    QFETCH(bool, reused);
    {
        Tunnel first(m_credentials);
        first.source->ask(request(given));
        answer("s3cret");
        QCOMPARE(first.provided->size(), 1);
        QCOMPARE(first.password(), QByteArray("s3cret"));
        first.source->accepted(request(given));
    }
    Tunnel later(m_credentials);
    later.source->ask(request(askedLater, laterPort));
    QCOMPARE(later.provided->size(), reused ? 1 : 0);
    QCOMPARE(dialog()->isAsking(), !reused);
    if (reused)
        return;
    // Asked again: the user last used for this proxy is filled in, and Basic warns.
    QCOMPARE(dialog()->findChild<QLineEdit *>("txtUser")->text(),
             laterPort == 3128 ? QStringLiteral("alice") : QString());
    QCOMPARE(dialog()->findChild<QLabel *>("lblBasicWarning")->isVisibleTo(dialog()), askedLater == AuthScheme::Basic);
}

void TestWindowCredentials::onlyWhatTheProxyAcceptedIsKept()
{
    {
        Tunnel first(m_credentials);
        first.source->ask(request(AuthScheme::Basic));
        answer("typed");
        QCOMPARE(first.provided->size(), 1);
        // The tunnel ends before the proxy has accepted them.
    }
    Tunnel next(m_credentials);
    next.source->ask(request(AuthScheme::Basic));
    QCOMPARE(next.provided->size(), 0);
    QVERIFY(dialog()->isAsking());
}

void TestWindowCredentials::refusedIsAskedAgainNotOffered()
{
    Tunnel tunnel(m_credentials);
    tunnel.source->ask(request(AuthScheme::Digest));
    answer("old");
    tunnel.source->accepted(request(AuthScheme::Digest));

    // A later tunnel's proxy refuses them: asked again, saying so.
    Tunnel later(m_credentials);
    later.source->ask(request(AuthScheme::Digest));
    QCOMPARE(later.password(), QByteArray("old"));
    later.source->ask(request(AuthScheme::Digest, 3128, true));
    QVERIFY(dialog()->isAsking());
    QVERIFY(dialog()->findChild<QLabel *>("lblRefused")->isVisibleTo(dialog()));
    QCOMPARE(dialog()->findChild<QLineEdit *>("txtUser")->text(), QStringLiteral("alice"));
    dialog()->reject();
    QCOMPARE(later.declined->size(), 1);

    // What was refused is not offered again.
    m_credentials->connectPressed();
    Tunnel after(m_credentials);
    after.source->ask(request(AuthScheme::Digest));
    QCOMPARE(after.provided->size(), 0);
    QVERIFY(dialog()->isAsking());
}

void TestWindowCredentials::escapeRefusesTheProxyUntilConnect()
{
    Tunnel first(m_credentials);
    first.source->ask(request(AuthScheme::Basic));
    QVERIFY(dialog()->isAsking());
    dialog()->reject();
    QCOMPARE(first.declined->size(), 1);

    Tunnel again(m_credentials);
    again.source->ask(request(AuthScheme::Digest));
    QCOMPARE(again.declined->size(), 1);
    QVERIFY(!dialog()->isAsking());

    // Another proxy is still asked about.
    Tunnel other(m_credentials);
    other.source->ask(request(AuthScheme::Basic, 8080));
    QVERIFY(dialog()->isAsking());
    other.source->withdraw();
    QVERIFY(!dialog()->isAsking());

    m_credentials->connectPressed();
    Tunnel afterConnect(m_credentials);
    afterConnect.source->ask(request(AuthScheme::Basic));
    QVERIFY(dialog()->isAsking());
    QCOMPARE(afterConnect.declined->size(), 0);
}

void TestWindowCredentials::anAnswerReachesOnlyTheTunnelThatAsked()
{
    auto gone = std::make_unique<Tunnel>(m_credentials);
    gone->source->ask(request(AuthScheme::Basic));
    QVERIFY(dialog()->isAsking());
    // Its tunnel ends: the handshake lets go of the source, the dialog closes.
    gone->source.reset();
    QVERIFY(!dialog()->isAsking());
    QVERIFY(!dialog()->isVisible());

    Tunnel next(m_credentials);
    next.source->ask(request(AuthScheme::Basic));
    answer("for next");
    QCOMPARE(next.provided->size(), 1);
    QCOMPARE(gone->provided->size(), 0);

    // Withdrawn by Disconnect: a late close of the dialog answers nobody.
    Tunnel third(m_credentials);
    third.source->ask(request(AuthScheme::Basic, 8080));
    m_credentials->withdrawAll();
    dialog()->reject();
    QCOMPARE(third.declined->size(), 0);
    QCOMPARE(third.provided->size(), 0);
}

void TestWindowCredentials::holdingAPasswordForbidsCoreDumps()
{
    QCOMPARE(::prctl(PR_GET_DUMPABLE), 1);
    Tunnel tunnel(m_credentials);
    tunnel.source->ask(request(AuthScheme::Basic));
    // Asked is enough: the dialog's field holds each key as it is typed.
    QCOMPARE(::prctl(PR_GET_DUMPABLE), 0);
    answer("core file material");
    QCOMPARE(tunnel.provided->size(), 1);
    QCOMPARE(::prctl(PR_GET_DUMPABLE), 0);
}

QTEST_MAIN(TestWindowCredentials)
#include "tst_windowcredentials.moc"
