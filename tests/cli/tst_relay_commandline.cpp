// The command line of quorvel-relay: what good arguments mean, and that every
// bad one ends the program with status 2, the usage line and its own name.
#include "RelayCommand.h"
#include "RelayCommandLine.h"
#include "TunnelMessages.h"

#include <QTest>

namespace {

constexpr int Wait = 10000;

QStringList args(const QString &line)
{
    return QStringList{QStringLiteral("quorvel-relay")} + line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

class tst_RelayCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goodArguments_data();
    void goodArguments();
    void connectRequestForTheDestination_data();
    void connectRequestForTheDestination();
    void badArgumentsExitWithUsage_data();
    void badArgumentsExitWithUsage();
    void helpAndVersion_data();
    void helpAndVersion();
};

void tst_RelayCommandLine::goodArguments_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("stdio");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<int>("proxyPort");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<bool>("keepListening");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<int>("connectTimeoutMs");

    QTest::newRow("listen") << "--proxy proxy.example.net:8080 --to shell.example.org:22 --listen 1080" << false
                            << "proxy.example.net" << 8080 << 1080 << false << "" << 30000;
    QTest::newRow("keep listening, log") << "--listen 2222 --keep-listening --log /tmp/x.log --proxy 10.0.0.1:3128 --to h:22"
                                         << false << "10.0.0.1" << 3128 << 2222 << true << "/tmp/x.log" << 30000;
    QTest::newRow("stdio") << "--stdio --proxy 127.0.0.1:8080 --to 127.0.0.1:22" << true << "127.0.0.1" << 8080 << 0
                           << false << "" << 30000;
    QTest::newRow("IPv6 proxy in brackets") << "--stdio --proxy [::1]:8080 --to h:22" << true << "::1" << 8080 << 0
                                            << false << "" << 30000;
    QTest::newRow("values after =") << "--stdio --proxy=p:1 --to=h:65535 --connect-timeout=2.5" << true << "p" << 1 << 0
                                    << false << "" << 2500;
    QTest::newRow("single dash") << "-stdio -proxy p:8080 -to h:22 -connect-timeout 7" << true << "p" << 8080 << 0
                                 << false << "" << 7000;
}

void tst_RelayCommandLine::goodArguments()
{
    QFETCH(QString, line);
    RelayCommandLine commandLine;
    QCOMPARE(commandLine.parse(args(line)), RelayCommandLine::Outcome::Run);
    const RelayOptions &o = commandLine.options();
    QFETCH(bool, stdio);
    QCOMPARE(o.mode == RelayOptions::Mode::Stdio, stdio);
    QTEST(o.proxy.host, "proxyHost");
    QTEST(int(o.proxy.port), "proxyPort");
    QTEST(int(o.listenPort), "listenPort");
    QTEST(o.keepListening, "keepListening");
    QTEST(o.logFile, "logFile");
    QTEST(o.connectTimeoutMs, "connectTimeoutMs");
}

// The CONNECT request is the window's, byte for byte; an IPv6 destination
// goes in brackets, however it was given.
void tst_RelayCommandLine::connectRequestForTheDestination_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("name") << "shell.example.org:22" << QByteArray("CONNECT shell.example.org:22 HTTP/1.0\r\n\r\n");
    QTest::newRow("IPv4") << "192.0.2.7:443" << QByteArray("CONNECT 192.0.2.7:443 HTTP/1.0\r\n\r\n");
    QTest::newRow("IPv6 in brackets") << "[2001:db8::1]:22" << QByteArray("CONNECT [2001:db8::1]:22 HTTP/1.0\r\n\r\n");
    QTest::newRow("IPv6 as ssh's %h:%p") << "::1:22" << QByteArray("CONNECT [::1]:22 HTTP/1.0\r\n\r\n");
    QTest::newRow("port with a leading zero") << "h:022" << QByteArray("CONNECT h:22 HTTP/1.0\r\n\r\n");
}

void tst_RelayCommandLine::connectRequestForTheDestination()
{
    QFETCH(QString, to);
    RelayCommandLine commandLine;
    QCOMPARE(commandLine.parse(args(QStringLiteral("--stdio --proxy p:1 --to ") + to)), RelayCommandLine::Outcome::Run);
    const HostPort &d = commandLine.options().destination;
    QTEST(TunnelMessages::connectRequestText(d.authorityHost(), d.portText()), "request");
}

void tst_RelayCommandLine::badArgumentsExitWithUsage_data()
{
    QTest::addColumn<QString>("line");
    // What the message must name.
    QTest::addColumn<QByteArray>("named");

    QTest::newRow("nothing") << "" << QByteArray("--proxy HOST:PORT is missing");
    QTest::newRow("unknown option") << "--proxy p:1 --to h:2 --stdio --frobnicate" << QByteArray("'frobnicate'");
    QTest::newRow("value missing") << "--stdio --to h:2 --proxy" << QByteArray("'--proxy'");
    QTest::newRow("no destination") << "--stdio --proxy p:1" << QByteArray("--to HOST:PORT is missing");
    QTest::newRow("no mode") << "--proxy p:1 --to h:2" << QByteArray("either --listen PORT or --stdio");
    QTest::newRow("both modes") << "--proxy p:1 --to h:2 --stdio --listen 1080" << QByteArray("--stdio and --listen");
    QTest::newRow("proxy without port") << "--stdio --proxy p --to h:2" << QByteArray("--proxy: \"p\" has no port");
    QTest::newRow("proxy port 0") << "--stdio --proxy p:0 --to h:2" << QByteArray("--proxy: \"0\" is not a port");
    QTest::newRow("destination port too big") << "--stdio --proxy p:1 --to h:65536"
                                              << QByteArray("--to: \"65536\" is not a port");
    QTest::newRow("destination port not a number") << "--stdio --proxy p:1 --to h:ssh"
                                                   << QByteArray("--to: \"ssh\" is not a port");
    QTest::newRow("empty host") << "--stdio --proxy :8080 --to h:2" << QByteArray("--proxy: \"\" is not a host");
    QTest::newRow("host with a line end") << "--stdio --proxy p:1 --to h%0d%0a:2"
                                          << QByteArray("--to: \"h%0d%0a\" is not a host");
    QTest::newRow("unclosed bracket") << "--stdio --proxy [::1:8080 --to h:2" << QByteArray("--proxy: \"[::1:8080\"");
    QTest::newRow("not IPv6 in brackets") << "--stdio --proxy [nohost]:8080 --to h:2"
                                          << QByteArray("\"nohost\" is not an IPv6 address");
    QTest::newRow("listen port out of range") << "--proxy p:1 --to h:2 --listen 70000"
                                              << QByteArray("--listen: \"70000\" is not a port");
    QTest::newRow("listen port negative") << "--proxy p:1 --to h:2 --listen -5" << QByteArray("--listen: \"-5\"");
    QTest::newRow("keep listening in stdio mode") << "--proxy p:1 --to h:2 --stdio --keep-listening"
                                                  << QByteArray("--keep-listening needs --listen");
    QTest::newRow("raw in stdio mode") << "--proxy p:1 --to h:2 --stdio --raw" << QByteArray("--raw needs --listen");
    QTest::newRow("time-out zero") << "--stdio --proxy p:1 --to h:2 --connect-timeout 0"
                                   << QByteArray("--connect-timeout: \"0\"");
    QTest::newRow("time-out not a number") << "--stdio --proxy p:1 --to h:2 --connect-timeout soon"
                                           << QByteArray("--connect-timeout: \"soon\"");
    QTest::newRow("time-out infinite") << "--stdio --proxy p:1 --to h:2 --connect-timeout inf"
                                       << QByteArray("--connect-timeout: \"inf\"");
    QTest::newRow("proxy twice") << "--stdio --proxy p:1 --proxy q:1 --to h:2" << QByteArray("--proxy is given more than once");
    QTest::newRow("stray argument") << "--stdio --proxy p:1 --to h:2 extra" << QByteArray("unexpected argument \"extra\"");
}

// The program itself, so that the status and the stream are checked too.
void tst_RelayCommandLine::badArgumentsExitWithUsage()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, named);
    // %0d%0a stands for a real CR LF inside one argument.
    QStringList arguments = args(line).mid(1);
    for (QString &a : arguments)
        a.replace(QStringLiteral("%0d%0a"), QStringLiteral("\r\n"));
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(arguments, &why), qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), 2);
    QByteArray err = relay.stdErr();
    err.replace("\r\n", "%0d%0a");
    QVERIFY2(err.startsWith("quorvel-relay: "), err.constData());
    QVERIFY2(err.contains(named), err.constData());
    QVERIFY2(err.contains('\n' + RelayCommandLine::usageLine().toUtf8() + '\n'), err.constData());
    QCOMPARE(relay.stdOut(), QByteArray());
}

void tst_RelayCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("begins");
    QTest::newRow("--help") << "--help" << RelayCommandLine::usageLine().toUtf8() + '\n';
    QTest::newRow("-h among others") << "--stdio -h --proxy p:1" << RelayCommandLine::usageLine().toUtf8() + '\n';
    QTest::newRow("--version") << "--version" << QByteArray("quorvel-relay 1.5\n");
}

void tst_RelayCommandLine::helpAndVersion()
{
    QFETCH(QString, line);
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start(args(line).mid(1), &why), qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    QCOMPARE(relay.exitCode(), 0);
    QFETCH(QByteArray, begins);
    QVERIFY2(relay.stdOut().startsWith(begins), relay.stdOut().constData());
    QCOMPARE(relay.stdErr(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_RelayCommandLine)
#include "tst_relay_commandline.moc"
