// The command line of quorvel-relay: what good arguments mean, and that every
// bad one ends the program with status 2, the usage line and its own name,
// the argument shown escaped.
#include "ArgumentText.h"
#include "RelayCommand.h"
#include "RelayCommandLine.h"
#include "TunnelMessages.h"

#include <QTest>
#include <QUrl>

namespace {

// Handed to waitForExit by the tests that start the program; they fail there if it returns false.
constexpr int Wait = 10000;

// Arguments split at blanks; within one, %XX stands for that byte of its
// UTF-8 text (%20 a blank, %0d%0a a line end, %1b an escape).
QStringList args(const QString &line)
{
    // The list begins with a program name, as argv does. parse() gets it whole, while the tests
    // that start the real program drop it with mid(1).
    QStringList list{QStringLiteral("quorvel-relay")};
    // The split comes before the decoding, so an encoded blank stays inside its argument:
    // "--listen %2080" becomes "--listen" and " 80". Empty parts are skipped, so an empty line
    // yields the program name alone; an empty argument cannot be written this way, and a literal
    // percent sign has to be %25.
    for (const QString &a : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        list << QUrl::fromPercentEncoding(a.toUtf8());
    return list;
}

} // namespace

// Qt Test pairs each test with the slot of the same name plus _data and runs it once per row, so
// the two must be renamed together. Most tests call parse() or ArgumentText directly in this
// process; badArgumentsExitWithUsage and helpAndVersion start the program through RelayCommand.
class tst_RelayCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goodArguments_data();
    void goodArguments();
    void allowAnyUser_data();
    void allowAnyUser();
    void maxClients_data();
    void maxClients();
    void maxClientsBoundByDescriptors_data();
    void maxClientsBoundByDescriptors();
    void connectRequestForTheDestination_data();
    void connectRequestForTheDestination();
    void badArgumentsExitWithUsage_data();
    void badArgumentsExitWithUsage();
    void helpAndVersion_data();
    void helpAndVersion();
    void escapedForMessages_data();
    void escapedForMessages();
};

void tst_RelayCommandLine::goodArguments_data()
{
    // Each << below fills the next column, so a row must keep this order and these types. A plain
    // literal is stored as QString, which is why QByteArray columns in other tables need an
    // explicit QByteArray.
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("stdio");
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<int>("proxyPort");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<bool>("keepListening");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<int>("connectTimeoutMs");
    QTest::addColumn<bool>("verbose");

    // Options left out show their defaults here: no log file, a time-out of 30000 ms, and neither
    // keepListening nor verbose.
    QTest::newRow("listen") << "--proxy proxy.example.net:8080 --to shell.example.org:22 --listen 1080" << false
                            << "proxy.example.net" << 8080 << 1080 << false << "" << 30000 << false;
    QTest::newRow("keep listening, log") << "--listen 2222 --keep-listening --log /tmp/x.log --proxy 10.0.0.1:3128 --to h:22"
                                         << false << "10.0.0.1" << 3128 << 2222 << true << "/tmp/x.log" << 30000 << false;
    // Without --listen the port is expected to stay 0.
    QTest::newRow("stdio") << "--stdio --proxy 127.0.0.1:8080 --to 127.0.0.1:22" << true << "127.0.0.1" << 8080 << 0
                           << false << "" << 30000 << false;
    // The brackets only separate the address from the port; the stored host is the bare ::1.
    QTest::newRow("IPv6 proxy in brackets") << "--stdio --proxy [::1]:8080 --to h:22" << true << "::1" << 8080 << 0
                                            << false << "" << 30000 << false;
    // The time-out is given in seconds, fractions allowed, and kept in milliseconds: 2.5 becomes
    // 2500. 65535 is the highest port, and the row for 65536 in the bad arguments marks the other
    // side of that edge.
    QTest::newRow("values after =") << "--stdio --proxy=p:1 --to=h:65535 --connect-timeout=2.5" << true << "p" << 1 << 0
                                    << false << "" << 2500 << false;
    // Blanks around a value are taken alike for numbers and host:port options.
    QTest::newRow("blanks around every value")
        << "--listen %2080 --proxy %20p:8080%20 --to %20h:22 --connect-timeout %205" << false << "p" << 8080 << 80 << false
        << "" << 5000 << false;
    // %09 is a tab, so it too counts as a blank around a value.
    QTest::newRow("blanks after values") << "--listen 80%20%20 --proxy p:8080%09 --to h:22 --connect-timeout 5%20"
                                         << false << "p" << 8080 << 80 << false << "" << 5000 << false;
    // The blanks must go before the brackets are looked for, or the leading one would hide the
    // opening bracket.
    QTest::newRow("IPv6 proxy in brackets, blanks around") << "--stdio --proxy %20[::1]:8080%20 --to h:22" << true << "::1"
                                                           << 8080 << 0 << false << "" << 30000 << false;
    // A host name beyond ASCII is stored in its ASCII form, so what options() returns differs from
    // what was typed.
    QTest::newRow("proxy name beyond ASCII") << "--stdio --proxy Bücher.example:3128 --to h:22" << true
                                             << "xn--bcher-kva.example" << 3128 << 0 << false << "" << 30000 << false;
    QTest::newRow("-v") << "--stdio -v --proxy p:1 --to h:22" << true << "p" << 1 << 0 << false << "" << 30000 << true;
    QTest::newRow("--verbose") << "--listen 2 --verbose --proxy p:1 --to h:22" << false << "p" << 1 << 2 << false << ""
                               << 30000 << true;
    // With one dash, -stdio is still the long option and not a run of one-letter ones.
    QTest::newRow("single dash") << "-stdio -proxy p:8080 -to h:22 -connect-timeout 7" << true << "p" << 8080 << 0
                                 << false << "" << 7000 << false;
}

void tst_RelayCommandLine::goodArguments()
{
    QFETCH(QString, line);
    RelayCommandLine commandLine;
    // QCOMPARE leaves the test when it fails, so the options are looked at only after a parse that
    // ended in Run.
    QCOMPARE(commandLine.parse(args(line)), RelayCommandLine::Outcome::Run);
    const RelayOptions &o = commandLine.options();
    QFETCH(bool, stdio);
    // The table holds a bool instead of the enum; false accepts any mode other than Stdio.
    QCOMPARE(o.mode == RelayOptions::Mode::Stdio, stdio);
    QTEST(o.proxy.host, "proxyHost");
    // QTEST reads the column as the type of its first argument. The casts make the ports int, as
    // the columns were declared; another type would stop the test on a type mismatch instead of
    // comparing.
    QTEST(int(o.proxy.port), "proxyPort");
    QTEST(int(o.listenPort), "listenPort");
    QTEST(o.keepListening, "keepListening");
    QTEST(o.logFile, "logFile");
    QTEST(o.connectTimeoutMs, "connectTimeoutMs");
    QTEST(o.verbose, "verbose");
}

void tst_RelayCommandLine::allowAnyUser_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("allowAnyUser");
    QTest::newRow("listen: own user only") << "--proxy p:1 --to h:22 --listen 1080" << false;
    QTest::newRow("listen, --allow-any-user") << "--proxy p:1 --to h:22 --listen 1080 --allow-any-user" << true;
    // The option comes before the --listen it depends on, so such dependencies can only be judged
    // once all arguments have been read.
    QTest::newRow("with --keep-listening, single dash") << "-allow-any-user -keep-listening -listen 2 -proxy p:1 -to h:22"
                                                        << true;
}

// Another user's client is served only when asked for by name.
void tst_RelayCommandLine::allowAnyUser()
{
    QFETCH(QString, line);
    RelayCommandLine commandLine;
    QCOMPARE(commandLine.parse(args(line)), RelayCommandLine::Outcome::Run);
    QTEST(commandLine.options().allowAnyUser, "allowAnyUser");
}

void tst_RelayCommandLine::maxClients_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("maxClients");
    // 32 is the default when --keep-listening is given without --max-clients.
    QTest::newRow("default with --keep-listening") << "--proxy p:1 --to h:22 --listen 1080 --keep-listening" << 32;
    QTest::newRow("one") << "--proxy p:1 --to h:22 --listen 1080 --keep-listening --max-clients 1" << 1;
    // This test sets no descriptor limit, so 200 has to fit the bound RelayCommandLine uses by
    // itself.
    QTest::newRow("two hundred, after =") << "--proxy p:1 --to h:22 --listen 1080 --keep-listening --max-clients=200"
                                          << 200;
    QTest::newRow("blanks around") << "-max-clients %2033%20 -keep-listening -listen 2 -proxy p:1 -to h:22" << 33;
}

void tst_RelayCommandLine::maxClients()
{
    QFETCH(QString, line);
    RelayCommandLine commandLine;
    // The parser's error goes into the failure text, so a refused value shows its reason and not
    // just a differing outcome.
    QVERIFY2(commandLine.parse(args(line)) == RelayCommandLine::Outcome::Run, qPrintable(commandLine.error()));
    QTEST(commandLine.options().maxClients, "maxClients");
}

// Each tunnel holds two descriptors: the bound follows the limit, and the
// message says it.
void tst_RelayCommandLine::maxClientsBoundByDescriptors_data()
{
    // The column is quint64, so the rows must stream exactly that type; hence quint64(8) below,
    // where a bare 8 would be an int.
    QTest::addColumn<quint64>("descriptors");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("named");
    const quint64 limit = 1024;
    // The bound is asked of the code under test, so the rows for the bound and one beyond it
    // follow a change of the reserve without being edited.
    const int bound = RelayCommandLine::maxClientsFor(limit);
    // Keeps that computed bound plausible. At two descriptors a client, 512 clients would use up
    // all 1024, so the bound must stay below; above 400 means at least 802 go to clients and at
    // most 222 are held back. On failure the function returns before it adds a row.
    QVERIFY(bound > 400 && bound < 512);
    QTest::newRow("at the bound") << limit << QString::number(bound) << true << QString();
    // The message repeats the refused value first and then the highest allowed one, so a bound of
    // N must yield "N+1" is not a number from 1 to N.
    QTest::newRow("one beyond") << limit << QString::number(bound + 1) << false
                                << QStringLiteral("--max-clients: \"%1\" is not a number from 1 to %2").arg(bound + 1).arg(bound);
    // With 8 descriptors the bound is still 1, never 0, so the range in the message cannot become
    // empty.
    QTest::newRow("a limit below the reserve still allows one") << quint64(8) << QStringLiteral("1") << true << QString();
    // Only a part of the message is given, as the test looks for it with contains().
    QTest::newRow("then two are too many") << quint64(8) << QStringLiteral("2") << false
                                           << QStringLiteral("from 1 to 1 (each client holds two of the 8 descriptors");
}

void tst_RelayCommandLine::maxClientsBoundByDescriptors()
{
    QFETCH(quint64, descriptors);
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    QFETCH(QString, named);
    RelayCommandLine commandLine;
    // The limit must be set before parse(), which checks --max-clients against it.
    commandLine.setDescriptorLimit(descriptors);
    const auto outcome = commandLine.parse(args(QStringLiteral("--proxy p:1 --to h:22 --listen 2 --keep-listening --max-clients ") + value));
    QCOMPARE(outcome == RelayCommandLine::Outcome::Run, accepted);
    // A good value is compared with the stored number, a refused one with the error text; "named"
    // is used only in the second case.
    if (accepted)
        QCOMPARE(commandLine.options().maxClients, value.toInt());
    else
        QVERIFY2(commandLine.error().contains(named), qPrintable(commandLine.error()));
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
    // Without brackets the last colon divides host and port: "::1:22" is host ::1 and port 22. The
    // brackets are then added for the request.
    QTest::newRow("IPv6 as ssh's %h:%p") << "::1:22" << QByteArray("CONNECT [::1]:22 HTTP/1.0\r\n\r\n");
    // The port goes out as a number in plain form, not in the digits typed.
    QTest::newRow("port with a leading zero") << "h:022" << QByteArray("CONNECT h:22 HTTP/1.0\r\n\r\n");
    QTest::newRow("blanks around") << "%20shell.example.org:22%20"
                                   << QByteArray("CONNECT shell.example.org:22 HTTP/1.0\r\n\r\n");
    // As the window sends the name typed in its field (TunnelMessages).
    QTest::newRow("name beyond ASCII") << "例え.jp:22"
                                       << TunnelMessages::connectRequestText(QStringLiteral("例え.jp"), QStringLiteral("22"));
    // Same input as the row before. That row compares two results of connectRequestText, so a
    // mistake common to both would pass it; the fixed text here would catch it.
    QTest::newRow("name beyond ASCII, its ASCII form") << "例え.jp:22"
                                                       << QByteArray("CONNECT xn--r8jz45g.jp:22 HTTP/1.0\r\n\r\n");
    // The conversion also lowers capitals, in the ASCII label "Example" as well.
    QTest::newRow("name beyond ASCII with capitals") << "Bücher.Example:443"
                                                     << QByteArray("CONNECT xn--bcher-kva.example:443 HTTP/1.0\r\n\r\n");
}

void tst_RelayCommandLine::connectRequestForTheDestination()
{
    QFETCH(QString, to);
    RelayCommandLine commandLine;
    QCOMPARE(commandLine.parse(args(QStringLiteral("--stdio --proxy p:1 --to ") + to)), RelayCommandLine::Outcome::Run);
    const HostPort &d = commandLine.options().destination;
    // authorityHost() supplies the host as it belongs in the request, with brackets for IPv6, and
    // portText() the port; the stored options are thus tested together with the function that
    // writes the request.
    QTEST(TunnelMessages::connectRequestText(d.authorityHost(), d.portText()), "request");
}

void tst_RelayCommandLine::badArgumentsExitWithUsage_data()
{
    QTest::addColumn<QString>("line");
    // What the message must name.
    QTest::addColumn<QByteArray>("named");

    // Everything is missing here, and the proxy is the one that must be named.
    QTest::newRow("nothing") << "" << QByteArray("--proxy HOST:PORT is missing");
    // In the form of the command's own messages, the option as it was typed.
    QTest::newRow("unknown option") << "--proxy p:1 --to h:2 --stdio --frobnicate"
                                    << QByteArray("quorvel-relay: unknown option '--frobnicate'\n");
    // The value after = is left out of the message. --to and a mode are missing as well, yet the
    // unknown option must be named.
    QTest::newRow("unknown option with a value") << "--frobnicate=3 --proxy p:1"
                                                 << QByteArray("quorvel-relay: unknown option '--frobnicate'\n");
    QTest::newRow("unknown option, one dash") << "-x --proxy p:1" << QByteArray("quorvel-relay: unknown option '-x'\n");
    QTest::newRow("unknown option with an escape") << "--fr%1b[2Job"
                                                   << QByteArray("quorvel-relay: unknown option '--fr\\x1b[2Job'\n");
    // -v is verbose now, as in ssh and ncat: alone it is a run without its options.
    QTest::newRow("-v is not the version") << "-v" << QByteArray("--proxy HOST:PORT is missing");
    QTest::newRow("value missing") << "--stdio --to h:2 --proxy"
                                   << QByteArray("quorvel-relay: missing value after '--proxy'\n");
    QTest::newRow("no destination") << "--stdio --proxy p:1" << QByteArray("--to HOST:PORT is missing");
    QTest::newRow("no mode") << "--proxy p:1 --to h:2" << QByteArray("either --listen PORT or --stdio");
    QTest::newRow("both modes") << "--proxy p:1 --to h:2 --stdio --listen 1080" << QByteArray("--stdio and --listen");
    // The quoted part is what was found wrong: the whole value when it cannot be divided, only the
    // host or the port once it can, as in the next row.
    QTest::newRow("proxy without port") << "--stdio --proxy p --to h:2" << QByteArray("--proxy: \"p\" has no port");
    QTest::newRow("proxy port 0") << "--stdio --proxy p:0 --to h:2" << QByteArray("--proxy: \"0\" is not a port");
    QTest::newRow("destination port too big") << "--stdio --proxy p:1 --to h:65536"
                                              << QByteArray("--to: \"65536\" is not a port");
    QTest::newRow("destination port not a number") << "--stdio --proxy p:1 --to h:ssh"
                                                   << QByteArray("--to: \"ssh\" is not a port");
    QTest::newRow("empty host") << "--stdio --proxy :8080 --to h:2" << QByteArray("--proxy: \"\" is not a host");
    // The host is written into the CONNECT line, where a line end would split the request, so it
    // is refused and shown as \r\n.
    QTest::newRow("host with a line end") << "--stdio --proxy p:1 --to h%0d%0a:2"
                                          << QByteArray("--to: \"h\\r\\n\" is not a host");
    // The host holds two escape sequences and a BEL. The last colon still divides it from port 1,
    // and each control appears as \x and two digits.
    QTest::newRow("host with a terminal escape") << "--stdio --proxy p%1b[2J%1b]0;x%07:1 --to h:2"
                                                 << QByteArray("--proxy: \"p\\x1b[2J\\x1b]0;x\\x07\" is not a host");
    // %e2%80%8b is U+200B, a zero-width space. It is not trimmed like a blank, and the message
    // makes it visible.
    QTest::newRow("port with an invisible character") << "--stdio --proxy p:1 --to h:22%e2%80%8b"
                                                      << QByteArray("--to: \"22\\u200b\" is not a port");
    // Blanks are trimmed around the whole value only; after the colon the blank remains part of
    // the port text, " 22".
    QTest::newRow("blank inside") << "--stdio --proxy p:1 --to h:%2022" << QByteArray("--to: \" 22\" is not a port");
    QTest::newRow("name beyond ASCII with a blank") << "--stdio --proxy p:1 --to 例%20え:22"
                                                    << QByteArray("--to: \"例 え\" is not a host");
    QTest::newRow("listen port with an escape") << "--proxy p:1 --to h:2 --listen 80%1b"
                                                << QByteArray("--listen: \"80\\x1b\" is not a port");
    QTest::newRow("time-out with an escape") << "--stdio --proxy p:1 --to h:2 --connect-timeout 5%1b"
                                             << QByteArray("--connect-timeout: \"5\\x1b\"");
    // With no closing bracket there is no telling host from port, so the whole value is quoted.
    QTest::newRow("unclosed bracket") << "--stdio --proxy [::1:8080 --to h:2" << QByteArray("--proxy: \"[::1:8080\"");
    QTest::newRow("not IPv6 in brackets") << "--stdio --proxy [nohost]:8080 --to h:2"
                                          << QByteArray("\"nohost\" is not an IPv6 address");
    // Must be checked before the number is narrowed to 16 bits, where 70000 would become 4464.
    QTest::newRow("listen port out of range") << "--proxy p:1 --to h:2 --listen 70000"
                                              << QByteArray("--listen: \"70000\" is not a port");
    // "-5" is taken as the value of --listen, not as an unknown option, so the message is about
    // the port.
    QTest::newRow("listen port negative") << "--proxy p:1 --to h:2 --listen -5" << QByteArray("--listen: \"-5\"");
    QTest::newRow("keep listening in stdio mode") << "--proxy p:1 --to h:2 --stdio --keep-listening"
                                                  << QByteArray("--keep-listening needs --listen");
    QTest::newRow("max clients without keep listening") << "--proxy p:1 --to h:2 --listen 1080 --max-clients 4"
                                                        << QByteArray("--max-clients needs --keep-listening");
    // Same option as in the row before, but in stdio mode --listen is lacking too, so the message
    // names both.
    QTest::newRow("max clients in stdio mode") << "--proxy p:1 --to h:2 --stdio --max-clients 4"
                                               << QByteArray("--max-clients needs --listen --keep-listening");
    // The row stops before the upper bound, which depends on the descriptor limit the started
    // program finds.
    QTest::newRow("max clients zero") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients 0"
                                      << QByteArray("--max-clients: \"0\" is not a number from 1 to ");
    QTest::newRow("max clients negative") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients -3"
                                          << QByteArray("--max-clients: \"-3\"");
    // Digits only: a sign is refused even though 3 itself would be in range.
    QTest::newRow("max clients with a sign") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients +3"
                                             << QByteArray("--max-clients: \"+3\"");
    QTest::newRow("max clients not a number") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients many"
                                              << QByteArray("--max-clients: \"many\"");
    // A fraction is good for --connect-timeout but not for a count.
    QTest::newRow("max clients as a fraction") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients 2.5"
                                               << QByteArray("--max-clients: \"2.5\"");
    // Beyond the range of a 32-bit int, so the message must quote the text as typed and not a
    // converted number.
    QTest::newRow("max clients beyond any descriptor limit")
        << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients 99999999999"
        << QByteArray("--max-clients: \"99999999999\" is not a number from 1 to ");
    // Both values are good alone; a repeated option is an error and the last one does not win.
    QTest::newRow("max clients twice") << "--proxy p:1 --to h:2 --listen 1 --keep-listening --max-clients 2 --max-clients 3"
                                       << QByteArray("--max-clients is given more than once");
    QTest::newRow("raw in stdio mode") << "--proxy p:1 --to h:2 --stdio --raw" << QByteArray("--raw needs --listen");
    QTest::newRow("allow any user in stdio mode") << "--proxy p:1 --to h:2 --stdio --allow-any-user"
                                                  << QByteArray("--allow-any-user needs --listen");
    QTest::newRow("time-out zero") << "--stdio --proxy p:1 --to h:2 --connect-timeout 0"
                                   << QByteArray("--connect-timeout: \"0\"");
    QTest::newRow("time-out not a number") << "--stdio --proxy p:1 --to h:2 --connect-timeout soon"
                                           << QByteArray("--connect-timeout: \"soon\"");
    QTest::newRow("time-out infinite") << "--stdio --proxy p:1 --to h:2 --connect-timeout inf"
                                       << QByteArray("--connect-timeout: \"inf\"");
    QTest::newRow("proxy twice") << "--stdio --proxy p:1 --proxy q:1 --to h:2" << QByteArray("--proxy is given more than once");
    QTest::newRow("stray argument") << "--stdio --proxy p:1 --to h:2 extra" << QByteArray("unexpected argument \"extra\"");
    QTest::newRow("stray argument with controls") << "--stdio --proxy p:1 --to h:2 %1bc%08%7f"
                                                  << QByteArray("unexpected argument \"\\x1bc\\x08\\x7f\"");
}

// The program itself, so that the status and the stream are checked too.
void tst_RelayCommandLine::badArgumentsExitWithUsage()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, named);
    RelayCommand relay;
    QString why;
    // start() takes the arguments without the program name, so mid(1) removes the one args() put
    // in front.
    QVERIFY2(relay.start(args(line).mid(1), &why), qPrintable(why));
    QVERIFY(relay.waitForExit(Wait));
    // Checked apart from the status, since the exit code means nothing after a crash.
    QVERIFY(relay.exitedNormally());
    QCOMPARE(relay.exitCode(), 2);
    // The loop below casts to uchar because char may be signed: the UTF-8 bytes of 例 would then be
    // negative and fail the test against 0x20. On failure the text is percent-encoded, so that the
    // report itself prints no control characters.
    const QByteArray err = relay.stdErr();
    // Nothing reaches a terminal that it would act on: the line ends alone.
    for (const char c : err)
        QVERIFY2((uchar(c) >= 0x20 && c != 0x7f) || c == '\n', err.toPercentEncoding().constData());
    QVERIFY2(err.startsWith("quorvel-relay: "), err.constData());
    QVERIFY2(err.contains(named), err.constData());
    // The line end in front makes the usage a line of its own after the message, never the first
    // one.
    QVERIFY2(err.contains('\n' + RelayCommandLine::usageLine().toUtf8() + '\n'), err.constData());
    QCOMPARE(relay.stdOut(), QByteArray());
}

void tst_RelayCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("begins");
    QTest::addColumn<QByteArray>("holds");
    const QByteArray usage = RelayCommandLine::usageLine().toUtf8() + '\n';
    QTest::newRow("--help") << "--help" << usage
                            << QByteArray("  -v, --verbose ");
    // Help is given although --to is missing: -h takes precedence over the checks for a complete
    // command line.
    QTest::newRow("-h among others") << "--stdio -h --proxy p:1" << usage
                                     << QByteArray("  -V, --version ");
    // Its risk is named where it is offered.
    QTest::newRow("--help names the risk of --allow-any-user")
        << "--help" << usage << QByteArray("not only your own. Risky on a shared machine: anyone");
    // The line end belongs to the expected text, so 1.50 or 1.5.1 would not match. The number must
    // be changed here together with the program's.
    QTest::newRow("--version") << "--version" << QByteArray("quorvel-relay 1.5\n") << QByteArray();
    QTest::newRow("-V") << "-V" << QByteArray("quorvel-relay 1.5\n") << QByteArray();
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
    QFETCH(QByteArray, holds);
    QVERIFY2(relay.stdOut().contains(holds), relay.stdOut().constData());
    // Help and version were asked for, so they go to standard output with status 0, the reverse of
    // the bad arguments.
    QCOMPARE(relay.stdErr(), QByteArray());
}

void tst_RelayCommandLine::escapedForMessages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "proxy.example.net:8080" << "proxy.example.net:8080";
    QTest::newRow("terminal escape") << "\x1b[2J" << "\\x1b[2J";
    // Carriage return, line feed and tab have short names; other controls are written in
    // hexadecimal.
    QTest::newRow("line end and tab") << "a\r\n\tb" << "a\\r\\n\\tb";
    // NUL is added as a QChar, because a QString made from a plain literal would end at it.
    QTest::newRow("NUL and DEL") << QString(QChar(0)) + QStringLiteral("\x7f") << "\\x00\\x7f";
    // U+009B is one character that terminals may read as ESC [, so the controls from 0x80 up need
    // escaping as well.
    QTest::newRow("C1 control") << QStringLiteral("\u009b2J") << "\\x9b2J";
    // A typed backslash is doubled, so the four characters \x1b in an argument cannot be mistaken
    // for a real escape character.
    QTest::newRow("backslash") << "a\\x1b" << "a\\\\x1b";
    // The emoji is a surrogate pair in a QString; a proper pair must pass unchanged, unlike the
    // lone half in the last row.
    QTest::newRow("other scripts as they are") << QStringLiteral("Bücher 例え \U0001F600")
                                               << QStringLiteral("Bücher 例え \U0001F600");
    // U+200B has no width and U+202E reverses the text after it, so both would make the message
    // look different from the argument.
    QTest::newRow("invisible and reordering") << QStringLiteral("a\u200bb\u202ec") << "a\\u200bb\\u202ec";
    // Two QChars, but one code point: the pair must be joined before it is judged, and is written
    // with \U and eight digits.
    QTest::newRow("format character beyond the BMP") << QStringLiteral("\U000E0001") << "\\U000e0001";
    // A lone surrogate has no UTF-8 form and would be replaced on output; escaped, its value stays
    // readable.
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + QStringLiteral("x") << "\\ud800x";
}

void tst_RelayCommandLine::escapedForMessages()
{
    QFETCH(QString, text);
    QTEST(ArgumentText::escaped(text), "shown");
    QCOMPARE(ArgumentText::quoted(text), QLatin1Char('"') + ArgumentText::escaped(text) + QLatin1Char('"'));
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_RelayCommandLine)
#include "tst_relay_commandline.moc"
