// Where the password comes from: the --proxy-auth-file rules (as ssh treats a
// private key), the proxy URL of the environment, percent-decoded, and the
// store that keeps credentials for later.
#include "CredentialStore.h"
#include "DumpGuard.h"
#include "ProxyAuthFile.h"
#include "ProxyUrl.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_ProxyCredentials : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void authFile_data();
    void authFile();
    void authFileFifoDoesNotHang();
    void url_data();
    void url();
    void environmentOrder_data();
    void environmentOrder();
    void storeKeepsPerProxyAndScheme();
};

void tst_ProxyCredentials::authFile_data()
{
    QTest::addColumn<QByteArray>("content");
    // What stands at the path: "file", "dir", "link" (to a good file).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    // Part of the refusal; empty when the file is good.
    QTest::addColumn<QString>("refusal");

    const QString file = QStringLiteral("file");
    QTest::newRow("LF") << QByteArray("alice:s3cret\n") << file << 0600 << QByteArray("alice") << QByteArray("s3cret") << QString();
    QTest::newRow("CR LF") << QByteArray("alice:s3cret\r\n") << file << 0600 << QByteArray("alice") << QByteArray("s3cret")
                           << QString();
    QTest::newRow("no line end") << QByteArray("alice:s3cret") << file << 0400 << QByteArray("alice")
                                 << QByteArray("s3cret") << QString();
    QTest::newRow("colons in the password") << QByteArray("alice:a:b::c\n") << file << 0600 << QByteArray("alice")
                                            << QByteArray("a:b::c") << QString();
    QTest::newRow("empty password") << QByteArray("alice:\n") << file << 0600 << QByteArray("alice") << QByteArray()
                                    << QString();
    QTest::newRow("UTF-8 and blanks kept") << QByteArray("J\xc3\xb6rg: pa ss \n") << file << 0600
                                           << QByteArray("J\xc3\xb6rg") << QByteArray(" pa ss ") << QString();
    QTest::newRow("0644") << QByteArray("alice:s3cret\n") << file << 0644 << QByteArray() << QByteArray()
                          << QStringLiteral("can be read or changed by group or others (mode 0644); chmod 600 it");
    QTest::newRow("0640") << QByteArray("alice:s3cret\n") << file << 0640 << QByteArray() << QByteArray()
                          << QStringLiteral("(mode 0640)");
    QTest::newRow("0604") << QByteArray("alice:s3cret\n") << file << 0604 << QByteArray() << QByteArray()
                          << QStringLiteral("(mode 0604)");
    QTest::newRow("directory") << QByteArray() << QStringLiteral("dir") << 0700 << QByteArray() << QByteArray()
                               << QStringLiteral("is not a regular file");
    QTest::newRow("symbolic link") << QByteArray("alice:s3cret\n") << QStringLiteral("link") << 0600 << QByteArray()
                                   << QByteArray() << QStringLiteral("is a symbolic link");
    QTest::newRow("empty") << QByteArray() << file << 0600 << QByteArray() << QByteArray() << QStringLiteral("is empty");
    QTest::newRow("only a line end") << QByteArray("\r\n") << file << 0600 << QByteArray() << QByteArray()
                                     << QStringLiteral("is empty");
    QTest::newRow("two lines") << QByteArray("alice:a\nbob:b\n") << file << 0600 << QByteArray() << QByteArray()
                               << QStringLiteral("more than one line");
    QTest::newRow("no colon") << QByteArray("alice\n") << file << 0600 << QByteArray() << QByteArray()
                              << QStringLiteral("no colon");
    QTest::newRow("no user") << QByteArray(":pw\n") << file << 0600 << QByteArray() << QByteArray()
                             << QStringLiteral("names no user");
    QTest::newRow("too long") << QByteArray(5000, 'x') << file << 0600 << QByteArray() << QByteArray()
                              << QStringLiteral("is longer than 4096 bytes");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("none") << 0600 << QByteArray() << QByteArray()
                             << QStringLiteral("No such file or directory");
}

void tst_ProxyCredentials::authFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("proxy-auth"));
    const QString target = kind == QLatin1String("link") ? dir.filePath(QStringLiteral("real")) : path;
    if (kind == QLatin1String("dir")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind != QLatin1String("none")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), content.size());
        f.close();
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
    }
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));

    QString why;
    const auto credentials = ProxyAuthFile::read(path, &why);
    if (refusal.isEmpty()) {
        QVERIFY2(credentials, qPrintable(why));
        QTEST(credentials->user(), "user");
        QTEST(credentials->password(), "password");
    } else {
        QVERIFY(!credentials);
        QVERIFY2(why.startsWith(QStringLiteral("--proxy-auth-file ") + path + QStringLiteral(": ")), qPrintable(why));
        QVERIFY2(why.contains(refusal), qPrintable(why));
        QVERIFY(!why.contains(QStringLiteral("s3cret")));
    }
}

void tst_ProxyCredentials::authFileFifoDoesNotHang()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QString why;
    QVERIFY(!ProxyAuthFile::read(path, &why));
    QVERIFY2(why.endsWith(QStringLiteral("is not a regular file")), qPrintable(why));
}

void tst_ProxyCredentials::url_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    // Part of the message; empty when the URL is good.
    QTest::addColumn<QString>("problem");

    QTest::newRow("plain") << "http://proxy.example.net:3128" << "proxy.example.net" << 3128 << QByteArray() << QByteArray()
                           << QString();
    QTest::newRow("slash, default port") << "http://proxy.example.net/" << "proxy.example.net" << 8080 << QByteArray()
                                         << QByteArray() << QString();
    QTest::newRow("no scheme") << "127.0.0.1:3128" << "127.0.0.1" << 3128 << QByteArray() << QByteArray() << QString();
    QTest::newRow("upper-case scheme") << "HTTP://h:1" << "h" << 1 << QByteArray() << QByteArray() << QString();
    QTest::newRow("NTLM user with its domain, percent-encoded")
        << "http://CORP%5Calice:pw@host:3128/" << "host" << 3128 << QByteArray("CORP\\alice") << QByteArray("pw")
        << QString();
    QTest::newRow("NTLM user@domain, percent-encoded")
        << "http://alice%40corp.example:pw@host:3128/" << "host" << 3128 << QByteArray("alice@corp.example")
        << QByteArray("pw") << QString();
    QTest::newRow("percent-encoded password")
        << "http://user:pa%3As%40s%20x@host:3128/" << "host" << 3128 << QByteArray("user") << QByteArray("pa:s@s x")
        << QString();
    QTest::newRow("encoded user, UTF-8") << "http://J%C3%B6rg%40corp:pw@h" << "h" << 8080
                                         << QByteArray("J\xc3\xb6rg@corp") << QByteArray("pw") << QString();
    QTest::newRow("raw @ in password: the last @ ends it")
        << "http://u:p@ss@h:8000" << "h" << 8000 << QByteArray("u") << QByteArray("p@ss") << QString();
    QTest::newRow("user without password") << "http://u@h:9" << "h" << 9 << QByteArray("u") << QByteArray() << QString();
    QTest::newRow("IPv6") << "http://[::1]:3128" << "::1" << 3128 << QByteArray() << QByteArray() << QString();
    QTest::newRow("IPv6, default port") << "http://u:p@[fe80::1]/" << "fe80::1" << 8080 << QByteArray("u")
                                        << QByteArray("p") << QString();
    QTest::newRow("https scheme") << "https://h:1" << "" << 0 << QByteArray() << QByteArray()
                                  << "only an http:// proxy is supported, not https://";
    QTest::newRow("socks") << "socks5://h:1" << "" << 0 << QByteArray() << QByteArray() << "not socks5://";
    QTest::newRow("path") << "http://h:1/x" << "" << 0 << QByteArray() << QByteArray() << "no path";
    QTest::newRow("bad port") << "http://u:secret@h:99999" << "" << 0 << QByteArray() << QByteArray()
                              << "not a number from 1 to 65535";
    QTest::newRow("empty port") << "http://h:" << "" << 0 << QByteArray() << QByteArray() << "not a number";
    QTest::newRow("no host") << "http://u:secret@" << "" << 0 << QByteArray() << QByteArray() << "no proxy host";
    QTest::newRow("no user") << "http://:secret@h" << "" << 0 << QByteArray() << QByteArray() << "no user";
    QTest::newRow("open bracket") << "http://[::1:80" << "" << 0 << QByteArray() << QByteArray() << "closing bracket";
}

void tst_ProxyCredentials::url()
{
    QFETCH(QString, text);
    QFETCH(QString, problem);
    QString why;
    const auto url = ProxyUrl::parse(text, &why);
    if (problem.isEmpty()) {
        QVERIFY2(url, qPrintable(why));
        QTEST(url->host, "host");
        QTEST(int(url->port), "port");
        QTEST(url->credentials.user(), "user");
        QTEST(url->credentials.password(), "password");
    } else {
        QVERIFY(!url);
        QVERIFY2(why.contains(problem), qPrintable(why));
        QVERIFY2(!why.contains(QStringLiteral("secret")), qPrintable(why));
    }
}

void tst_ProxyCredentials::environmentOrder_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("host");
    QTest::newRow("https_proxy first") << QStringList{"ALL_PROXY=http://d", "all_proxy=http://c", "HTTPS_PROXY=http://b",
                                                      "https_proxy=http://a"}
                                       << "https_proxy" << "a";
    QTest::newRow("then HTTPS_PROXY") << QStringList{"ALL_PROXY=http://d", "HTTPS_PROXY=http://b"} << "HTTPS_PROXY" << "b";
    QTest::newRow("empty ones skipped") << QStringList{"https_proxy=", "HTTPS_PROXY= ", "all_proxy=http://c"}
                                        << "all_proxy" << "c";
    QTest::newRow("ALL_PROXY last") << QStringList{"ALL_PROXY=http://d", "http_proxy=http://x"} << "ALL_PROXY" << "d";
    QTest::newRow("none") << QStringList{"http_proxy=http://x"} << "" << "";
    QTest::newRow("bad first one is an error") << QStringList{"https_proxy=ftp://a", "ALL_PROXY=http://d"}
                                               << "https_proxy: only an http:// proxy" << "";
}

void tst_ProxyCredentials::environmentOrder()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, chosen);
    QProcessEnvironment env;
    for (const QString &v : variables)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    QString why;
    const auto url = ProxyUrl::fromEnvironment(env, &why);
    if (url) {
        QCOMPARE(url->variable, chosen);
        QTEST(url->host, "host");
        QVERIFY(why.isEmpty());
    } else {
        QVERIFY2(chosen.isEmpty() ? why.isEmpty() : why.startsWith(chosen), qPrintable(why));
    }
}

// Kept per proxy and scheme (a password for Digest is not Basic's); taken
// means gone; putting anything in makes the process not dumpable.
void tst_ProxyCredentials::storeKeepsPerProxyAndScheme()
{
    CredentialStore store;
    const QString proxy = QStringLiteral("proxy.corp:3128");
    store.put(proxy, AuthScheme::Digest, ProxyCredentials("alice", "digest pw"));
    QVERIFY(DumpGuard::dumpsForbidden());
    store.put(proxy, AuthScheme::Ntlm, ProxyCredentials("CORP\\alice", "ntlm pw"));
    store.put(QStringLiteral("other:3128"), std::nullopt, ProxyCredentials("bob", "any pw"));
    QCOMPARE(store.find(proxy, AuthScheme::Digest).value_or(ProxyCredentials()).password(), QByteArray("digest pw"));
    QVERIFY(!store.find(proxy, AuthScheme::Basic));
    QVERIFY(!store.find(proxy, std::nullopt));
    QCOMPARE(store.lastUser(proxy), QByteArray("CORP\\alice"));
    QCOMPARE(store.lastUser(QStringLiteral("other:3128")), QByteArray("bob"));
    // Replacing wipes the old one; taking leaves nothing.
    store.put(proxy, AuthScheme::Digest, ProxyCredentials("alice", "new pw"));
    QCOMPARE(store.take(proxy, AuthScheme::Digest).value_or(ProxyCredentials()).password(), QByteArray("new pw"));
    QVERIFY(!store.find(proxy, AuthScheme::Digest));
    store.remove(proxy, AuthScheme::Ntlm);
    QVERIFY(!store.find(proxy, AuthScheme::Ntlm));
    store.clear();
    QVERIFY(store.isEmpty());
    QVERIFY(store.lastUser(proxy).isEmpty());
}

QTEST_GUILESS_MAIN(tst_ProxyCredentials)
#include "tst_proxycredentials.moc"
