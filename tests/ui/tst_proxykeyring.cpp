// The window's keyring access with a real gnome-keyring-daemon on a private
// session bus: what one run stores, the next run finds, and a removal leaves
// nothing; without a keyring nothing is stored anywhere. Each step is a run
// of its own (keyring_probe), as runs of the program are.
#include "KeyringFixture.h"
#include "ProxyKeyring.h"

#include <QRegularExpression>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

constexpr int RunLimit = 30000;
const QString Proxy = QStringLiteral("proxy.test:3128");
const QString Password = QStringLiteral("k3yring pass:word");

} // namespace

class TestProxyKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secretRoundTrip_data();
    void secretRoundTrip();
    void availability_data();
    void availability();
    void storedAcrossRunsAndRemoved();
    void nothingStoredWithoutAKeyring();

private:
    // One run of keyring_probe on the fixture's bus: its one line.
    static QString run(const KeyringFixture &keyring, const QStringList &arguments);
    // The attributes and label of every item the Secret Service holds, as
    // dbus-send prints them.
    static QStringList attributeValues(const KeyringFixture &keyring);
};

QString TestProxyKeyring::run(const KeyringFixture &keyring, const QStringList &arguments)
{
    QProcess probe;
    probe.setProcessEnvironment(keyring.environment());
    probe.start(QStringLiteral(QUORVEL_KEYRING_PROBE_PATH), arguments);
    if (!probe.waitForFinished(RunLimit)) {
        probe.kill();
        probe.waitForFinished(RunLimit);
        return QStringLiteral("(did not end)");
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

QStringList TestProxyKeyring::attributeValues(const KeyringFixture &keyring)
{
    const QString service = QStringLiteral("--dest=org.freedesktop.secrets");
    const QString get = QStringLiteral("org.freedesktop.DBus.Properties.Get");
    const QRegularExpression path(QStringLiteral("object path \"([^\"]+)\""));
    const auto paths = [&](const QString &object, const QString &interface, const QString &property) {
        QStringList found;
        const QString reply = keyring.send({service, object, get, "string:" + interface, "string:" + property});
        for (const QRegularExpressionMatch &m : path.globalMatch(reply))
            found << m.captured(1);
        return found;
    };
    QStringList values;
    const QStringList collections =
        paths("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
    for (const QString &collection : collections) {
        for (const QString &item : paths(collection, "org.freedesktop.Secret.Collection", "Items")) {
            for (const char *property : {"Attributes", "Label"})
                values << keyring.send({service, item, get, "string:org.freedesktop.Secret.Item",
                                        QStringLiteral("string:") + QLatin1String(property)});
        }
    }
    return values;
}

void TestProxyKeyring::secretRoundTrip_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray("alice") << QByteArray("secret");
    QTest::newRow("domain user, colon and blank") << QByteArray("CORP\\alice") << QByteArray("pa:ss word");
    QTest::newRow("UTF-8 and a line break") << QByteArray("j\xc3\xb6rg") << QByteArray("a\nb\0c", 5);
}

void TestProxyKeyring::secretRoundTrip()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    ProxyKeyring::Entry entry;
    entry.user = user;
    entry.password = password;
    entry.scheme = "Digest";
    const std::optional<ProxyKeyring::Entry> back = ProxyKeyring::Entry::fromSecret(entry.toSecret());
    QVERIFY(back);
    QCOMPARE(back->user, user);
    QCOMPARE(back->password, password);
    QCOMPARE(back->scheme, QByteArray("Digest"));
    // Another program's entry, cut or padded, is not taken for ours.
    const QByteArray secret = entry.toSecret();
    QVERIFY(!ProxyKeyring::Entry::fromSecret(secret.left(secret.size() - 1)));
    QVERIFY(!ProxyKeyring::Entry::fromSecret(secret + 'x'));
    QVERIFY(!ProxyKeyring::Entry::fromSecret(password));
}

void TestProxyKeyring::availability_data()
{
    QTest::addColumn<KeyringFixture::Kind>("kind");
    QTest::addColumn<bool>("available");
    QTest::newRow("gnome-keyring") << KeyringFixture::Kind::Keyring << true;
    QTest::newRow("no keyring") << KeyringFixture::Kind::NoKeyring << false;
}

void TestProxyKeyring::availability()
{
    QFETCH(KeyringFixture::Kind, kind);
    QFETCH(bool, available);
    KeyringFixture keyring(kind);
    QUORVEL_START_KEYRING(keyring, kind);
    const QString answer = run(keyring, {QStringLiteral("probe")});
    if (available) {
        QCOMPARE(answer, QStringLiteral("available"));
    } else {
        QVERIFY2(answer.startsWith(QStringLiteral("unavailable: ")) && answer.size() > 14, qPrintable(answer));
    }
}

void TestProxyKeyring::storedAcrossRunsAndRemoved()
{
    KeyringFixture keyring(KeyringFixture::Kind::Keyring);
    QUORVEL_START_KEYRING(keyring, KeyringFixture::Kind::Keyring);
    QCOMPARE(run(keyring, {"read", Proxy}), QStringLiteral("none"));
    QCOMPARE(run(keyring, {"store", Proxy, "Digest", "alice", Password}), QStringLiteral("done"));
    QCOMPARE(run(keyring, {"read", Proxy}), QStringLiteral("found Digest alice ") + Password);
    // One entry per proxy host:port: another port is another proxy.
    QCOMPARE(run(keyring, {"read", "proxy.test:8080"}), QStringLiteral("none"));

    // Stored again for the same proxy, it replaces the entry.
    QCOMPARE(run(keyring, {"store", Proxy, "Basic", "bob", Password + "2"}), QStringLiteral("done"));
    QCOMPARE(run(keyring, {"read", Proxy}), QStringLiteral("found Basic bob ") + Password + "2");

    // What any program on the bus can list names the proxy and nothing secret.
    const QStringList attributes = attributeValues(keyring);
    QVERIFY2(attributes.join(' ').contains(Proxy), qPrintable(attributes.join(' ')));
    for (const QString &value : attributes)
        QVERIFY2(!value.contains(Password) && !value.contains("bob"), qPrintable(value));

    QCOMPARE(run(keyring, {"remove", Proxy}), QStringLiteral("done"));
    QCOMPARE(run(keyring, {"read", Proxy}), QStringLiteral("none"));
    QVERIFY(!attributeValues(keyring).join(' ').contains(Proxy));
}

// QtKeychain's fallback would write the secret into a settings file: with
// no keyring, the store fails and the private home holds no trace of it.
void TestProxyKeyring::nothingStoredWithoutAKeyring()
{
    KeyringFixture keyring(KeyringFixture::Kind::NoKeyring);
    QUORVEL_START_KEYRING(keyring, KeyringFixture::Kind::NoKeyring);
    const QString stored = run(keyring, {"store", Proxy, "Basic", "alice", Password});
    QVERIFY2(stored.startsWith(QStringLiteral("failed: ")), qPrintable(stored));
    QVERIFY(run(keyring, {"read", Proxy}).startsWith(QStringLiteral("failed: ")));
    const QString home = keyring.environment().value(QStringLiteral("HOME"));
    const QString base = QFileInfo(home).absolutePath();
    QDirIterator files(base, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(Password.toUtf8()), qPrintable(file.fileName()));
    }
}

QTEST_MAIN(TestProxyKeyring)
#include "tst_proxykeyring.moc"
