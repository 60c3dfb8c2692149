// The command's options for a proxy that asks who we are: --proxy-auth-file,
// --proxy-auth, and the proxy (with its password) from the environment when
// --proxy is left out. A bad one ends the program with status 2.
#include "RelayCommand.h"
#include "RelayCommandLine.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class tst_ProxyAuthOptions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void options_data();
    void options();
    void readableFileExitsWithUsage();
    void helpNamesTheOptions();

private:
    QString writeFile(const QString &name, const QByteArray &content, int mode);

    QTemporaryDir m_dir;
    QString m_good;
    QString m_open;
};

QString tst_ProxyAuthOptions::writeFile(const QString &name, const QByteArray &content, int mode)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return {};
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
    return path;
}

void tst_ProxyAuthOptions::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_good = writeFile(QStringLiteral("good"), "bob:file:pw\n", 0600);
    m_open = writeFile(QStringLiteral("open"), "bob:file:pw\n", 0644);
    QVERIFY(!m_good.isEmpty() && !m_open.isEmpty());
}

void tst_ProxyAuthOptions::options_data()
{
    QTest::addColumn<QString>("line");
    // NAME=value, for the environment the command line is read in.
    QTest::addColumn<QStringList>("environment");
    // Empty when the line is good; otherwise part of the message.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("schemes");

    const int all = ProxyAuthSettings::AllSchemes;
    const QString url = QStringLiteral("https_proxy=http://alice:pa%3As%40s%20x@127.0.0.1:3128/");
    QTest::newRow("proxy from the environment") << "--stdio --to h:22" << QStringList{url} << QString() << "127.0.0.1:3128"
                                                << QByteArray("alice") << QByteArray("pa:s@s x") << all;
    QTest::newRow("default port 8080") << "--stdio --to h:22" << QStringList{"ALL_PROXY=http://[::1]"} << QString()
                                       << "[::1]:8080" << QByteArray() << QByteArray() << all;
    QTest::newRow("--proxy wins, the URL's password stays with its proxy")
        << "--stdio --to h:22 --proxy other:3128" << QStringList{url} << QString() << "other:3128" << QByteArray()
        << QByteArray() << all;
    QTest::newRow("--proxy naming the URL's proxy takes its password")
        << "--stdio --to h:22 --proxy 127.0.0.1:3128" << QStringList{url} << QString() << "127.0.0.1:3128"
        << QByteArray("alice") << QByteArray("pa:s@s x") << all;
    QTest::newRow("the file wins over the URL")
        << "--stdio --to h:22 --proxy-auth-file " + m_good << QStringList{url} << QString() << "127.0.0.1:3128"
        << QByteArray("bob") << QByteArray("file:pw") << all;
    QTest::newRow("--proxy-auth") << "--stdio --to h:22 --proxy p:1 --proxy-auth digest,Basic" << QStringList{} << QString()
                                  << "p:1" << QByteArray() << QByteArray()
                                  << int(ProxyAuthSettings::Digest | ProxyAuthSettings::Basic);
    QTest::newRow("--proxy-auth none") << "--stdio --to h:22 --proxy p:1 --proxy-auth=none" << QStringList{} << QString()
                                       << "p:1" << QByteArray() << QByteArray() << 0;
    QTest::newRow("bad --proxy with a good environment is still bad")
        << "--stdio --to h:22 --proxy p" << QStringList{url} << "--proxy: \"p\" has no port" << "" << QByteArray()
        << QByteArray() << 0;
    QTest::newRow("no proxy anywhere") << "--stdio --to h:22" << QStringList{"http_proxy=http://x:1"}
                                       << "--proxy HOST:PORT is missing" << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("bad URL, password not shown")
        << "--stdio --to h:22" << QStringList{"HTTPS_PROXY=http://alice:topsecret@h:99999"}
        << "no --proxy, and HTTPS_PROXY: the port in the URL is not a number" << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("bad URL host") << "--stdio --to h:22" << QStringList{"https_proxy=http://[nohost]:1"}
                                  << "no --proxy, and https_proxy: " << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("readable file") << "--stdio --to h:22 --proxy p:1 --proxy-auth-file " + m_open << QStringList{}
                                   << "--proxy-auth-file " + m_open + ": can be read or changed by group or others"
                                   << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("unknown scheme") << "--stdio --to h:22 --proxy p:1 --proxy-auth kerberos" << QStringList{}
                                    << "--proxy-auth: \"kerberos\" is not one of" << "" << QByteArray() << QByteArray() << 0;
    QTest::newRow("file twice") << "--stdio --to h:22 --proxy p:1 --proxy-auth-file " + m_good + " --proxy-auth-file "
                                       + m_good
                                << QStringList{} << "--proxy-auth-file is given more than once" << "" << QByteArray()
                                << QByteArray() << 0;
}

void tst_ProxyAuthOptions::options()
{
    QFETCH(QString, line);
    QFETCH(QStringList, environment);
    QFETCH(QString, error);
    QProcessEnvironment env;
    for (const QString &v : environment)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    RelayCommandLine commandLine;
    commandLine.setEnvironment(env);
    const auto outcome = commandLine.parse(QStringList{QStringLiteral("quorvel-relay")}
                                           + line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    if (!error.isEmpty()) {
        QCOMPARE(outcome, RelayCommandLine::Outcome::UsageError);
        QVERIFY2(commandLine.error().contains(error), qPrintable(commandLine.error()));
        QVERIFY2(!commandLine.error().contains(QStringLiteral("secret")), qPrintable(commandLine.error()));
        return;
    }
    QCOMPARE(outcome, RelayCommandLine::Outcome::Run);
    const RelayOptions &o = commandLine.options();
    QTEST(o.proxy.text(), "proxy");
    QTEST(o.proxyAuth.credentials.user(), "user");
    QTEST(o.proxyAuth.credentials.password(), "password");
    QTEST(o.proxyAuth.schemes, "schemes");
}

// The program itself: status 2, the file named, the usage line, nothing of the file's content.
void tst_ProxyAuthOptions::readableFileExitsWithUsage()
{
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start({QStringLiteral("--stdio"), QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:9"),
                          QStringLiteral("--to"), QStringLiteral("h:22"), QStringLiteral("--proxy-auth-file"), m_open},
                         &why),
             qPrintable(why));
    QVERIFY(relay.waitForExit(10000));
    QCOMPARE(relay.exitCode(), 2);
    const QByteArray err = relay.stdErr();
    QVERIFY2(err.startsWith("quorvel-relay: --proxy-auth-file " + QFile::encodeName(m_open) + ": "), err.constData());
    QVERIFY2(err.contains(RelayCommandLine::usageLine().toUtf8()), err.constData());
    QVERIFY(!err.contains("file:pw"));
}

void tst_ProxyAuthOptions::helpNamesTheOptions()
{
    const QString help = RelayCommandLine().helpText();
    for (const char *word : {"--proxy-auth-file <FILE>", "--proxy-auth <LIST>", "https_proxy", "chmod 600", "kinit"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
}

QTEST_GUILESS_MAIN(tst_ProxyAuthOptions)
#include "tst_proxyauthoptions.moc"
