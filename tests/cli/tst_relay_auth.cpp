// quorvel-relay through proxies that ask who the client is: squid with Basic,
// Digest and Negotiate (a ticket from the KDC fixture's realm), tinyproxy
// with Basic, and a scripted stand-in for a 407 whose chunked body comes on a
// kept connection. Each scheme carries ssh as its ProxyCommand and clients of
// --listen; the failures tell the user what happened; the password never
// shows anywhere.
#include "BasicAuthStandIn.h"
#include "CredentialsFile.h"
#include "DestinationServer.h"
#include "KdcFixture.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "RelayCommand.h"
#include "SessionHarness.h"
#include "SquidFixture.h"
#include "SshServerFixture.h"
#include "TinyproxyFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

#include <csignal>
#include <sys/resource.h>

namespace {

constexpr int Wait = 15000;
constexpr int SshLimit = 60000;
constexpr qsizetype CopySize = 20 * 1024 * 1024;
constexpr int InARow = 3;
// The largest writable mapping read of the command's memory. Its own heap,
// stacks and data are far smaller; a larger one is a sanitizer's shadow
// memory (AddressSanitizer reserves terabytes), which holds no program data.
constexpr qulonglong LargestRegion = 1024ull * 1024 * 1024;

// Which real proxy, and how the command is given what it asks for.
enum class Proxy { SquidBasic, SquidDigest, SquidNegotiate, SquidNegotiateAndBasic, TinyproxyBasic };
// environment() and secretOptions() each read this: the first takes the ticket away for Nothing,
// the second names a credentials file for PasswordFile. Ticket needs no option, since the ticket
// reaches the command through its environment.
enum class Secret { PasswordFile, Ticket, Nothing };

using Run = SshServerFixture::Run;

} // namespace

// QFETCH and addColumn() need these types as metatypes. The macro specializes a Qt template and so
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Proxy)
Q_DECLARE_METATYPE(Secret)
Q_DECLARE_METATYPE(BasicAuthStandIn::After407)

class tst_RelayAuth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void sshThroughEachScheme_data();
    void sshThroughEachScheme();
    void sshCopiesThroughDigest();
    void listenerServesClientsInARow_data();
    void listenerServesClientsInARow();
    void wrongPasswordIsRefused_data();
    void wrongPasswordIsRefused();
    void listenerTellsItsClientTheRefusal_data();
    void listenerTellsItsClientTheRefusal();
    void noCredentialsNamesTheSchemes_data();
    void noCredentialsNamesTheSchemes();
    void kerberosWithoutATicketTellsWhy();
    void readableCredentialsFileIsRefused_data();
    void readableCredentialsFileIsRefused();
    void proxyUrlFromTheEnvironment_data();
    void proxyUrlFromTheEnvironment();
    void ticketIsPreferredToPassword();
    void secondLegAfterA407_data();
    void secondLegAfterA407();
    void passwordShowsNowhere_data();
    void passwordShowsNowhere();
    void noCoreFileOnceItHoldsAPassword();
    void environmentLosesThePassword();
    void noCopyOfTheSecretOnceTheTunnelIsUp_data();
    void noCopyOfTheSecretOnceTheTunnelIsUp();

    void cleanupTestCase();

private:
    SquidFixture &squid(Proxy proxy) const;
    quint16 portOf(Proxy proxy) const;
    QString userOf(Proxy proxy) const;
    QString passwordOf(Proxy proxy) const;
    // The environment of a command: the realm's ticket (or an empty cache
    // with Secret::Nothing), and no proxy of the machine's own.
    QProcessEnvironment environment(Secret secret) const;
    // The options that give the command its credentials.
    QStringList secretOptions(Proxy proxy, Secret secret, CredentialsFile &file, const QString &password = {});
    // quorvel-relay --stdio with these arguments: input written at once,
    // standard input closed once the output holds untilOut (at once if empty).
    Run stdio(const QStringList &arguments, const QProcessEnvironment &env, const QByteArray &input,
              const QByteArray &untilOut);
    Run ssh(const QStringList &options, const QProcessEnvironment &env, const QString &command,
            const QByteArray &input = {});
    QString proxyCommand(quint16 proxyPort, const QStringList &extra) const;

    // Declared before m_squid and so destroyed after it, because each SquidFixture is given a
    // pointer to this object.
    KdcFixture m_kdc;
    // The places are fixed by the schemes array in initTestCase() and read by squid(): Basic,
    // Digest, Negotiate, then Negotiate with Basic.
    std::unique_ptr<SquidFixture> m_squid[4];
    TinyproxyFixture m_tinyproxy{TinyproxyFixture::Auth::Basic};
    SshServerFixture m_sshd;
    // Holds no ticket cache; environment() points Kerberos at a file name in here that no test
    // creates.
    QTemporaryDir m_noTickets;
};

void tst_RelayAuth::initTestCase()
{
    // The KDC starts first: the ticket comes from it, and each squid fixture gets its address as a
    // constructor argument.
    QUORVEL_START_KDC(m_kdc);
    QString why;
    QVERIFY2(m_kdc.kinit(&why), qPrintable(why));
    // The order is a contract with the indexes in squid(); a scheme moved here without changing
    // that switch would send tests to the wrong proxy.
    const SquidFixture::Schemes schemes[] = {SquidFixture::Basic, SquidFixture::Digest, SquidFixture::Negotiate,
                                             SquidFixture::Negotiate | SquidFixture::Basic};
    for (int i = 0; i < 4; ++i) {
        m_squid[i] = std::make_unique<SquidFixture>(schemes[i], &m_kdc);
        QUORVEL_START_SQUID(*m_squid[i]);
    }
    QUORVEL_START_TINYPROXY(m_tinyproxy);
    // The macro skips or fails the function it stands in. In initTestCase() either one keeps the
    // test functions from running, so they may take it that all servers are up.
    QUORVEL_START_SSHD(m_sshd);
    QVERIFY(m_noTickets.isValid());
}

// Maps a proxy to its place in m_squid. TinyproxyBasic falls through to the last entry merely so
// that a reference is returned; callers have to tell tinyproxy apart first, as portOf() does, and
// initTestCase() must have filled the array.
SquidFixture &tst_RelayAuth::squid(Proxy proxy) const
{
    switch (proxy) {
    case Proxy::SquidBasic:
        return *m_squid[0];
    case Proxy::SquidDigest:
        return *m_squid[1];
    case Proxy::SquidNegotiate:
        return *m_squid[2];
    case Proxy::SquidNegotiateAndBasic:
    case Proxy::TinyproxyBasic:
        break;
    }
    return *m_squid[3];
}

quint16 tst_RelayAuth::portOf(Proxy proxy) const
{
    return proxy == Proxy::TinyproxyBasic ? m_tinyproxy.port() : squid(proxy).port();
}

QString tst_RelayAuth::userOf(Proxy proxy) const
{
    return proxy == Proxy::TinyproxyBasic ? TinyproxyFixture::userName() : SquidFixture::userName();
}

QString tst_RelayAuth::passwordOf(Proxy proxy) const
{
    return proxy == Proxy::TinyproxyBasic ? TinyproxyFixture::password() : SquidFixture::password();
}

QProcessEnvironment tst_RelayAuth::environment(Secret secret) const
{
    QProcessEnvironment env = m_kdc.clientEnvironment();
    // Removed here because RelayCommand::start() cleans the environment only when none was set,
    // and the tests set this one. proxyUrlFromTheEnvironment() then adds back the single variable
    // it is about.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy"})
        env.remove(QLatin1String(name));
    // Leaving the variable out would not do, as Kerberos would then look in the user's default
    // cache and might find a real ticket. For PasswordFile and Ticket alike the environment keeps
    // the fixture's ticket.
    if (secret == Secret::Nothing)
        env.insert(QStringLiteral("KRB5CCNAME"), QStringLiteral("FILE:") + m_noTickets.filePath(QStringLiteral("none")));
    return env;
}

// An empty password stands for the right one of that proxy; a test of a refusal passes a wrong
// one. The file belongs to the caller, since the options returned hold just its path and the
// command reads it later.
QStringList tst_RelayAuth::secretOptions(Proxy proxy, Secret secret, CredentialsFile &file, const QString &password)
{
    if (secret != Secret::PasswordFile)
        return {};
    // A failed write is not reported here. The options name a file that does not exist instead, so
    // the command fails and the caller's check of its status shows it.
    if (!file.write(userOf(proxy), password.isEmpty() ? passwordOf(proxy) : password))
        return {QStringLiteral("--proxy-auth-file"), QStringLiteral("/nonexistent/unwritten")};
    return {QStringLiteral("--proxy-auth-file"), file.path()};
}

// Starts the command, writes the input, waits for untilOut if given, closes standard input and
// waits for the end. Each of the two waits is bounded by Wait, so a call may take about 30 seconds
// before it gives up.
Run tst_RelayAuth::stdio(const QStringList &arguments, const QProcessEnvironment &env, const QByteArray &input,
                         const QByteArray &untilOut)
{
    RelayCommand relay;
    relay.process().setProcessEnvironment(env);
    Run run;
    QString why;
    // On a failed start exitCode stays at -1, which no caller expects, and the reason stands in
    // err.
    if (!relay.start(QStringList{QStringLiteral("--stdio")} + arguments, &why)) {
        run.err = why.toUtf8();
        return run;
    }
    relay.process().write(input);
    // Closed only then, or the end would race the proxy's answer; a miss
    // shows in what the caller compares.
    if (!untilOut.isEmpty())
        (void)QTest::qWaitFor([&] { return relay.stdOut().contains(untilOut) || !relay.isRunning(); }, Wait);
    // The end of input is what lets a finished tunnel close; without it waitForExit() below would
    // run into its limit.
    relay.process().closeWriteChannel();
    const bool ended = relay.waitForExit(Wait);
    // Read after the wait so that the last bytes are included. stdOut() keeps what the wait above
    // already took from the pipe, so nothing is missing at the front.
    run.out = relay.stdOut();
    run.err = relay.stdErr();
    if (!ended) {
        relay.kill();
        run.err += "\n(quorvel-relay did not end in time)";
        return run;
    }
    // A command ended by a signal gives -1, so a crash cannot be taken for the status 1 that the
    // failure tests expect.
    run.exitCode = relay.exitedNormally() ? relay.exitCode() : -1;
    return run;
}

Run tst_RelayAuth::ssh(const QStringList &options, const QProcessEnvironment &env, const QString &command,
                       const QByteArray &input)
{
    return m_sshd.runClient(options, command, input, SshLimit, env);
}

QString tst_RelayAuth::proxyCommand(quint16 proxyPort, const QStringList &extra) const
{
    return QStringLiteral("ProxyCommand=%1 --stdio --proxy 127.0.0.1:%2 %3 --to %h:%p")
        .arg(RelayCommand::executable())
        .arg(proxyPort)
        .arg(extra.join(QLatin1Char(' ')));
}

// ---- Each scheme, the tunnel on the first try --------------------------

void tst_RelayAuth::sshThroughEachScheme_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<Secret>("secret");
    // What the proxy's own log names as the user of the tunnel; empty for tinyproxy's.
    QTest::addColumn<QString>("loggedUser");
    QTest::newRow("squid Basic") << Proxy::SquidBasic << Secret::PasswordFile << SquidFixture::userName();
    QTest::newRow("squid Digest") << Proxy::SquidDigest << Secret::PasswordFile << SquidFixture::userName();
    // With a ticket squid logs the Kerberos principal, not the plain user name that it logs for
    // Basic and Digest.
    QTest::newRow("squid Negotiate") << Proxy::SquidNegotiate << Secret::Ticket << KdcFixture::userPrincipal();
    // The empty name makes the test leave out the log check, which reads squid's access log.
    QTest::newRow("tinyproxy Basic") << Proxy::TinyproxyBasic << Secret::PasswordFile << QString();
}

// As the README's ~/.ssh/config does it: ssh gets its session at once, the
// proxy's log names the user.
void tst_RelayAuth::sshThroughEachScheme()
{
    QFETCH(Proxy, proxy);
    QFETCH(Secret, secret);
    QFETCH(QString, loggedUser);
    CredentialsFile file;
    const QStringList options{QStringLiteral("-o"),
                              proxyCommand(portOf(proxy), secretOptions(proxy, secret, file))};
    for (int i = 0; i < InARow; ++i) {
        // The sum is worked out by the shell on the far side, so "through 42" proves that the
        // command ran there; text merely sent back would still hold the $((40 + 2)).
        const Run run = ssh(options, environment(secret), QStringLiteral("echo through $((40 + 2))"));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.out, QByteArray("through 42\n"));
    }
    if (!loggedUser.isEmpty()) {
        // The space at the end closes the name, so that "alice " does not match a principal such
        // as "alice@REALM".
        const QString line = QStringLiteral("CONNECT 127.0.0.1:%1 %2 ").arg(m_sshd.port()).arg(loggedUser);
        // Retried, as squid may write a line after ssh has already ended. The count must be
        // exactly 3: fewer means a tunnel without the user's name, more means that a client needed
        // an extra one.
        QTRY_VERIFY2_WITH_TIMEOUT(squid(proxy).accessLog().count(line) == InARow,
                                  qPrintable(squid(proxy).accessLog()), Wait);
    }
}

// 20 MiB up into a checksum on the far side, and the same 20 MiB down.
void tst_RelayAuth::sshCopiesThroughDigest()
{
    CredentialsFile file;
    const QStringList options{QStringLiteral("-o"),
                              proxyCommand(portOf(Proxy::SquidDigest),
                                           secretOptions(Proxy::SquidDigest, Secret::PasswordFile, file))};
    // The checksum is taken before the bytes leave, so both directions are measured against the
    // same local value and not against each other.
    const QByteArray payload = Payload::pseudoRandom(CopySize, 23);
    const QByteArray sum = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();
    // The file lies in the fixture's temporary directory, which sshd can write because it runs on
    // this machine as the same user.
    const QString remoteFile = m_sshd.directory() + QStringLiteral("/digest-copy.bin");
    const QProcessEnvironment env = environment(Secret::PasswordFile);

    // tee stores the bytes for the way back while sha256sum reads the same stream, so one upload
    // serves both checks.
    const Run up = ssh(options, env, QStringLiteral("tee '%1' | sha256sum").arg(remoteFile), payload);
    QVERIFY2(up.exitCode == 0, up.err.constData());
    // For standard input sha256sum prints the hex digest, two spaces and a dash.
    QCOMPARE(up.out, sum + "  -\n");
    const Run down = ssh(options, env, QStringLiteral("cat '%1'").arg(remoteFile));
    QVERIFY2(down.exitCode == 0, down.err.constData());
    // The sizes come first, so a cut-off copy is told by its length. The hashes follow in place of
    // the contents, which would put 20 MiB into a comparison.
    QCOMPARE(down.out.size(), payload.size());
    QCOMPARE(QCryptographicHash::hash(down.out, QCryptographicHash::Sha256).toHex(), sum);
}

void tst_RelayAuth::listenerServesClientsInARow_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<Secret>("secret");
    QTest::newRow("squid Basic") << Proxy::SquidBasic << Secret::PasswordFile;
    QTest::newRow("squid Digest") << Proxy::SquidDigest << Secret::PasswordFile;
    QTest::newRow("squid Negotiate") << Proxy::SquidNegotiate << Secret::Ticket;
    QTest::newRow("tinyproxy Basic") << Proxy::TinyproxyBasic << Secret::PasswordFile;
}

// Each client gets the greeting, the proxy's final 200 answer (never the
// 407 that the command answered) and then the tunnel; what it sends at once
// is held until the 200, so the proxy never reads it as a request.
void tst_RelayAuth::listenerServesClientsInARow()
{
    QFETCH(Proxy, proxy);
    QFETCH(Secret, secret);
    DestinationServer echo(DestinationServer::Mode::Echo);
    QVERIFY(echo.isListening());
    CredentialsFile file;
    // The port is merely free at this moment; the command binds it later, so the loop below waits
    // until it is listened on.
    const quint16 listenPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    // Has to precede start(), since a QProcess takes its environment when it is launched.
    relay.process().setProcessEnvironment(environment(secret));
    QString why;
    QVERIFY2(relay.start(QStringList{QStringLiteral("--listen"), QString::number(listenPort),
                                     QStringLiteral("--keep-listening"), QStringLiteral("--proxy"),
                                     QStringLiteral("127.0.0.1:%1").arg(portOf(proxy)), QStringLiteral("--to"),
                                     QStringLiteral("127.0.0.1:%1").arg(echo.port())}
                             + secretOptions(proxy, secret, file),
                         &why),
             qPrintable(why));
    for (int i = 0; i < InARow; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
        LoopbackSocket client;
        client.connectToPort(listenPort);
        // The number in the text differs for each client, so bytes left over from the one before
        // cannot pass for this client's echo.
        const QByteArray early = "client " + QByteArray::number(i) + " speaks first\n";
        client.write(early);
        // The echoed line is the last thing to arrive, so once it is there the greeting and the
        // proxy's answer are complete too.
        QTRY_VERIFY2_WITH_TIMEOUT(client.received().endsWith(early), client.received().constData(), Wait);
        const QByteArray &got = client.received();
        QVERIFY2(got.startsWith(SessionHarness::greeting()), got.constData());
        // Cuts the answer out of greeting, answer and echo. The first client's line has 22 bytes,
        // so with a 39-byte "HTTP/1.1 200 Connection established" head the buffer is 61 bytes
        // longer than the greeting, and 39 remain.
        const QByteArray answer = got.mid(SessionHarness::greeting().size(),
                                          got.size() - SessionHarness::greeting().size() - early.size());
        // "HTTP/1." takes indexes 0 to 6 and the minor version index 7, so the five characters
        // from 8 are " 200 " for 1.0 and 1.1 alike. A single blank line means that one head came
        // through and no second one behind it.
        QVERIFY2(answer.startsWith("HTTP/1.") && answer.mid(8, 5) == " 200 " && answer.endsWith("\r\n\r\n")
                     && answer.count("\r\n\r\n") == 1,
                 answer.constData());
        QVERIFY2(!got.contains("407"), got.constData());
        client.closeGracefully();
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
    }
    // One connection to the destination for each client: none was opened for a first attempt that
    // the proxy turned down.
    QCOMPARE(echo.connectionCount(), InARow);
    QVERIFY2(relay.isRunning(), relay.stdErr().constData());
    // An answered 407 is part of normal work and must not leave a message for the user.
    QCOMPARE(relay.stdErr(), QByteArray());
}

// ---- Failures ------------------------------------------------------------

void tst_RelayAuth::wrongPasswordIsRefused_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("squid Basic") << Proxy::SquidBasic << QStringLiteral("Basic");
    QTest::newRow("squid Digest") << Proxy::SquidDigest << QStringLiteral("Digest");
    // tinyproxy answers wrong credentials with 401.
    QTest::newRow("tinyproxy Basic") << Proxy::TinyproxyBasic << QStringLiteral("Basic");
}

void tst_RelayAuth::wrongPasswordIsRefused()
{
    QFETCH(Proxy, proxy);
    QFETCH(QString, scheme);
    DestinationServer destination(DestinationServer::Mode::Echo);
    CredentialsFile file;
    // The ticket is taken away so that the wrong password is all the command has. The early bytes
    // are at hand from the start, and the empty untilOut closes standard input at once, since no
    // output is expected.
    const Run run = stdio(QStringList{QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(portOf(proxy)),
                                      QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(destination.port())}
                              + secretOptions(proxy, Secret::PasswordFile, file, QStringLiteral("wrong-one")),
                          environment(Secret::Nothing), "early bytes", {});
    QCOMPARE(run.exitCode, 1);
    // Standard output belongs to the tunnel, so neither the proxy's error page nor the command's
    // own message may appear there.
    QCOMPARE(run.out, QByteArray());
    // Compared whole. With squid Basic the line ends in: refused the credentials of "alice"
    // (Basic). It names the user and the scheme but not the password.
    QCOMPARE(QString::fromUtf8(run.err), QStringLiteral("quorvel-relay: proxy 127.0.0.1:%1 refused the credentials of"
                                                        " \"%2\" (%3)\n")
                                             .arg(portOf(proxy))
                                             .arg(userOf(proxy), scheme));
    // The early bytes would have needed a tunnel; no connection at the destination shows that none
    // was opened.
    QCOMPARE(destination.connectionCount(), 0);
}

void tst_RelayAuth::listenerTellsItsClientTheRefusal_data()
{
    QTest::addColumn<bool>("keepListening");
    QTest::newRow("one client, then status 1") << false;
    QTest::newRow("--keep-listening goes on") << true;
}

// The client of --listen gets the error line (never a 407), stderr the
// message; then the client's connection ends in order, so that it sees the
// failure at once. Without --keep-listening the command then ends with
// status 1; with it, the next client is served (and refused) the same way.
void tst_RelayAuth::listenerTellsItsClientTheRefusal()
{
    QFETCH(bool, keepListening);
    DestinationServer destination(DestinationServer::Mode::Echo);
    CredentialsFile file;
    const quint16 listenPort = LoopbackListener::unusedPort();
    const quint16 proxyPort = portOf(Proxy::SquidDigest);
    RelayCommand relay;
    relay.process().setProcessEnvironment(environment(Secret::Nothing));
    QStringList arguments = RelayCommand::listenArguments(listenPort, proxyPort, destination.port());
    if (keepListening)
        arguments << QStringLiteral("--keep-listening");
    QString why;
    QVERIFY2(relay.start(arguments + secretOptions(Proxy::SquidDigest, Secret::PasswordFile, file, QStringLiteral("wrong")),
                         &why),
             qPrintable(why));
    const QString message =
        QStringLiteral("proxy 127.0.0.1:%1 refused the credentials of \"alice\" (Digest)").arg(proxyPort);
    const QByteArray line = "Qu/1.5 Error 10013/" + message.toLatin1() + "\r\n";
    // With --keep-listening each line names its tunnel, as -v's lines do.
    QByteArray told;
    const int clients = keepListening ? 2 : 1;
    for (int i = 0; i < clients; ++i) {
        told += "quorvel-relay: " + (keepListening ? QStringLiteral("[%1] ").arg(i + 1).toUtf8() : QByteArray())
              + message.toUtf8() + '\n';
        QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
        LoopbackSocket client;
        client.connectToPort(listenPort);
        client.write("SSH-2.0-early\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received(), SessionHarness::greeting() + line, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(relay.stdErr(), told, Wait);
        // An orderly end after the line, without the client going first.
        QTRY_VERIFY_WITH_TIMEOUT(client.peerEnded(), Wait);
        QCOMPARE(client.error(), 0);
        QCOMPARE(client.received(), SessionHarness::greeting() + line);
        client.closeGracefully();
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
    }
    if (keepListening) {
        QTest::qWait(300);
        QVERIFY(relay.isRunning());
    } else {
        QVERIFY(relay.waitForExit(Wait));
        QCOMPARE(relay.exitCode(), 1);
    }
    QCOMPARE(destination.connectionCount(), 0);
}

void tst_RelayAuth::noCredentialsNamesTheSchemes_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<QString>("offered");
    QTest::newRow("squid Basic") << Proxy::SquidBasic << QStringLiteral("Basic realm=\"quorvel-test\"");
    QTest::newRow("squid Digest") << Proxy::SquidDigest << QStringLiteral("Digest realm=\"quorvel-test\"");
    // This proxy offers two schemes, so the message has to list both, with Negotiate first. The
    // realm belongs to Basic and is told with it.
    QTest::newRow("squid Negotiate and Basic, no ticket")
        << Proxy::SquidNegotiateAndBasic << QStringLiteral("Negotiate, Basic realm=\"quorvel-test\"");
}

void tst_RelayAuth::noCredentialsNamesTheSchemes()
{
    QFETCH(Proxy, proxy);
    QFETCH(QString, offered);
    // No credentials option is given, and the environment holds neither a proxy URL nor a ticket,
    // so the command has nothing to answer the 407 with.
    const Run run = stdio({QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(portOf(proxy)),
                           QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(m_sshd.port())},
                          environment(Secret::Nothing), {}, {});
    QCOMPARE(run.exitCode, 1);
    // The closing bracket follows the realm directly, so further parameters of a challenge, such
    // as the nonce of Digest, must not be in the message.
    const QString expected = QStringLiteral("quorvel-relay: proxy 127.0.0.1:%1 asks for authentication (%2): give"
                                            " --proxy-auth-file FILE, user:password@ in https_proxy, or a Kerberos"
                                            " ticket (kinit)")
                                 .arg(portOf(proxy))
                                 .arg(offered);
    const QString err = QString::fromUtf8(run.err);
    // Text after "(kinit)" is allowed, but it must stay on the same line: the one newline has to
    // be the last character.
    QVERIFY2(err.startsWith(expected) && err.endsWith(QLatin1Char('\n')) && err.count(QLatin1Char('\n')) == 1,
             qPrintable(err));
}

// A proxy that takes Kerberos alone, and no ticket: GSSAPI's own reason.
void tst_RelayAuth::kerberosWithoutATicketTellsWhy()
{
    const quint16 port = portOf(Proxy::SquidNegotiate);
    const Run run = stdio({QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--to"),
                           QStringLiteral("127.0.0.1:%1").arg(m_sshd.port())},
                          environment(Secret::Nothing), {}, {});
    QCOMPARE(run.exitCode, 1);
    const QByteArray prefix =
        "quorvel-relay: proxy 127.0.0.1:" + QByteArray::number(port) + " asks for Kerberos (Negotiate), and it cannot begin: ";
    QVERIFY2(run.err.startsWith(prefix) && run.err.size() > prefix.size() + 10 && run.err.count('\n') == 1,
             run.err.constData());
    QVERIFY2(run.err.endsWith("; run kinit to get a ticket\n"), run.err.constData());
    qInfo("%s", run.err.trimmed().constData());
}

void tst_RelayAuth::readableCredentialsFileIsRefused_data()
{
    QTest::addColumn<QFileDevice::Permissions>("permissions");
    QTest::addColumn<QByteArray>("content");
    // The line itself is a valid one, so in the two rows that use it the permissions are the sole
    // reason for a refusal. The empty row turns that round: good permissions, no content.
    const QByteArray line = "alice:" + SquidFixture::password().toUtf8() + '\n';
    QTest::newRow("group can read") << (CredentialsFile::OwnerOnly | QFileDevice::ReadGroup) << line;
    QTest::newRow("others can read") << (CredentialsFile::OwnerOnly | QFileDevice::ReadOther) << line;
    QTest::newRow("empty") << CredentialsFile::OwnerOnly << QByteArray();
}

// Refused like an ssh key that others can read: status 2, the file named,
// and the proxy never asked.
void tst_RelayAuth::readableCredentialsFileIsRefused()
{
    QFETCH(QFileDevice::Permissions, permissions);
    QFETCH(QByteArray, content);
    CredentialsFile file;
    QVERIFY(file.writeRaw(content, permissions));
    const Run run = stdio({QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(portOf(Proxy::SquidBasic)),
                           QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(m_sshd.port()),
                           QStringLiteral("--proxy-auth-file"), file.path()},
                          environment(Secret::Nothing), {}, {});
    // Status 2 marks a command that could not be set up as asked, apart from the 1 that the tests
    // above expect when a proxy refuses.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.startsWith("quorvel-relay: ") && run.err.contains(file.path().toUtf8()), run.err.constData());
    QCOMPARE(run.out, QByteArray());
}

void tst_RelayAuth::proxyUrlFromTheEnvironment_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<bool>("squidProxy");
    // squid's password holds a colon and a space.
    QTest::newRow("https_proxy, squid") << QStringLiteral("https_proxy") << SquidFixture::userName()
                                        << SquidFixture::password() << QStringLiteral("alice:squid%20pass%3Aword")
                                        << true;
    // In a URL a raw @ ends the user part and the first colon ends the name, so both are written
    // as %40 and %3A, and the space as %20: "p@ss: w:rd" becomes "p%40ss%3A%20w%3Ard".
    QTest::newRow("HTTPS_PROXY, @ : and a space") << QStringLiteral("HTTPS_PROXY") << QStringLiteral("bob@corp")
                                                  << QStringLiteral("p@ss: w:rd")
                                                  << QStringLiteral("bob%40corp:p%40ss%3A%20w%3Ard") << false;
    QTest::newRow("all_proxy, @ : and a space") << QStringLiteral("all_proxy") << QStringLiteral("bob@corp")
                                                << QStringLiteral("p@ss: w:rd")
                                                << QStringLiteral("bob%40corp:p%40ss%3A%20w%3Ard") << false;
}

// No --proxy: the proxy and its credentials come from the URL, decoded.
void tst_RelayAuth::proxyUrlFromTheEnvironment()
{
    QFETCH(QString, variable);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, encoded);
    QFETCH(bool, squidProxy);
    DestinationServer echo(DestinationServer::Mode::Echo);
    // Built from the decoded name and password and compared byte for byte, so it opens a tunnel
    // only if the command has undone the percent encoding. In the squid row it is created but not
    // used.
    BasicAuthStandIn standIn(user.toUtf8(), password.toUtf8(), BasicAuthStandIn::After407::KeepChunked);
    QVERIFY(standIn.isListening());
    const quint16 proxyPort = squidProxy ? portOf(Proxy::SquidBasic) : standIn.port();
    QProcessEnvironment env = environment(Secret::Nothing);
    // Added to an environment already cleared of the other proxy variables, so a pass shows that
    // this very name is read.
    env.insert(variable, QStringLiteral("http://") + encoded + QStringLiteral("@127.0.0.1:")
                             + QString::number(proxyPort) + QLatin1Char('/'));
    // The line is both input and untilOut: the echo sends it back, and only then is standard input
    // closed.
    const Run run = stdio({QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(echo.port())}, env,
                          "through the URL\n", "through the URL\n");
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray("through the URL\n"));
    if (squidProxy)
        QTRY_VERIFY_WITH_TIMEOUT(squid(Proxy::SquidBasic)
                                     .accessLog()
                                     .contains(QStringLiteral("CONNECT 127.0.0.1:%1 alice ").arg(echo.port())),
                                 Wait);
    else
        QCOMPARE(standIn.tunnelCount(), 1);
}

// With a ticket and a password both at hand, the strongest offered scheme
// wins: squid's access log names the Kerberos principal, not the user.
void tst_RelayAuth::ticketIsPreferredToPassword()
{
    DestinationServer echo(DestinationServer::Mode::Echo);
    CredentialsFile file;
    const Proxy proxy = Proxy::SquidNegotiateAndBasic;
    // The password file is valid and would open the tunnel by itself through this proxy, so the
    // success of the run says nothing about the choice; the log line below does.
    const Run run = stdio(QStringList{QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(portOf(proxy)),
                                      QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(echo.port())}
                              + secretOptions(proxy, Secret::PasswordFile, file),
                          environment(Secret::Ticket), "kerberos\n", "kerberos\n");
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray("kerberos\n"));
    const QString line =
        QStringLiteral("CONNECT 127.0.0.1:%1 %2 ").arg(echo.port()).arg(KdcFixture::userPrincipal());
    // With Basic the name in this place would be the one from the file, so the principal shows
    // that the ticket was used.
    QTRY_VERIFY2_WITH_TIMEOUT(squid(proxy).accessLog().contains(line), qPrintable(squid(proxy).accessLog()), Wait);
}

// ---- The legs on the wire ----------------------------------------------

void tst_RelayAuth::secondLegAfterA407_data()
{
    // The rows cross both endings of the 407 with both ways of running the command, because the
    // client's early bytes are held back in each way.
    QTest::addColumn<BasicAuthStandIn::After407>("after");
    QTest::addColumn<bool>("listen");
    QTest::newRow("chunked 407 kept open, --stdio") << BasicAuthStandIn::After407::KeepChunked << false;
    QTest::newRow("chunked 407 kept open, --listen") << BasicAuthStandIn::After407::KeepChunked << true;
    QTest::newRow("407 then close, --stdio") << BasicAuthStandIn::After407::Close << false;
    QTest::newRow("407 then close, --listen") << BasicAuthStandIn::After407::Close << true;
}

// The first request is the window's, byte for byte; the second carries the
// credentials, on the same connection once the 407's chunked body has been
// read away, or on a new one after a close. The client's early bytes follow
// the final 200 only.
void tst_RelayAuth::secondLegAfterA407()
{
    QFETCH(BasicAuthStandIn::After407, after);
    QFETCH(bool, listen);
    DestinationServer echo(DestinationServer::Mode::Echo);
    BasicAuthStandIn standIn("alice", "stand-in pass:1", after);
    QVERIFY(standIn.isListening());
    CredentialsFile file;
    QVERIFY(file.write(QStringLiteral("alice"), QStringLiteral("stand-in pass:1")));
    const QString authority = QStringLiteral("127.0.0.1:%1").arg(echo.port());
    const QStringList arguments{QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(standIn.port()),
                                QStringLiteral("--to"), authority, QStringLiteral("--proxy-auth-file"), file.path()};
    // Written before the tunnel exists in both branches, so it would show up among the request
    // bytes if it were passed on too soon.
    const QByteArray early = "SSH-2.0-early-bytes\r\n";
    if (listen) {
        const quint16 listenPort = LoopbackListener::unusedPort();
        RelayCommand relay;
        relay.process().setProcessEnvironment(environment(Secret::Nothing));
        QString why;
        QVERIFY2(relay.start(QStringList{QStringLiteral("--listen"), QString::number(listenPort)} + arguments, &why),
                 qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
        LoopbackSocket client;
        client.connectToPort(listenPort);
        client.write(early);
        // Waits for equality, not for an ending: greeting, the one 200 and the echo are all the
        // client may get, with no trace of the 407.
        QTRY_COMPARE_WITH_TIMEOUT(client.received(), SessionHarness::greeting()
                                                         + "HTTP/1.1 200 Connection established\r\n\r\n" + early,
                                  Wait);
        client.closeGracefully();
        QVERIFY(relay.waitForExit(Wait));
        QCOMPARE(relay.exitCode(), 0);
        QCOMPARE(relay.stdErr(), QByteArray());
    } else {
        const Run run = stdio(arguments, environment(Secret::Nothing), early, early);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // With --stdio there is neither a greeting nor the proxy's 200 in the output, as ssh
        // expects the server's bytes alone.
        QCOMPARE(run.out, early);
    }
    const QList<BasicAuthStandIn::Request> requests = standIn.requests();
    QCOMPARE(requests.size(), 2);
    // The first leg is a bare HTTP/1.0 request without a Host line or credentials; the second uses
    // HTTP/1.1 and carries both.
    const QByteArray first = "CONNECT " + authority.toLatin1() + " HTTP/1.0\r\n\r\n";
    const QByteArray second = "CONNECT " + authority.toLatin1() + " HTTP/1.1\r\nHost: " + authority.toLatin1()
                              + "\r\nProxy-Authorization: " + standIn.expectedAuthorization() + "\r\n\r\n";
    // Percent encoding shows the line ends as %0D%0A and keeps a whole request on one line of the
    // log.
    qInfo("leg 1 on connection %d: %s", requests[0].connection, requests[0].bytes.toPercentEncoding(" :/").constData());
    qInfo("leg 2 on connection %d: %s", requests[1].connection, requests[1].bytes.toPercentEncoding(" :/").constData());
    QCOMPARE(requests[0].bytes, first);
    QCOMPARE(requests[1].bytes, second);
    QVERIFY(!requests[1].beforeBodyEnd);
    const bool kept = after == BasicAuthStandIn::After407::KeepChunked;
    QCOMPARE(requests[0].connection, 0);
    // Connections are numbered from 0 in the order of arrival, so 1 means a new one after the
    // close and 0 the kept one.
    QCOMPARE(requests[1].connection, kept ? 0 : 1);
    QCOMPARE(standIn.connectionCount(), kept ? 1 : 2);
    // Nothing but the requests before the 200; the early bytes right after it.
    QCOMPARE(standIn.received(0), kept ? first + second + early : first);
    if (!kept)
        QCOMPARE(standIn.received(1), second + early);
    // The destination sees the early bytes once and nothing of either request.
    QCOMPARE(echo.received(0), early);
}

// ---- No secret anywhere ------------------------------------------------

void tst_RelayAuth::passwordShowsNowhere_data()
{
    QTest::addColumn<Proxy>("proxy");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<bool>("fromUrl");
    // The rows cover both outcomes and both sources of a password, because each takes a different
    // way through the messages and the log.
    QTest::newRow("squid Basic, accepted") << Proxy::SquidBasic << true << false;
    QTest::newRow("squid Basic, refused") << Proxy::SquidBasic << false << false;
    QTest::newRow("squid Digest, accepted") << Proxy::SquidDigest << true << false;
    QTest::newRow("squid Basic, from https_proxy") << Proxy::SquidBasic << true << true;
    QTest::newRow("tinyproxy Basic, refused") << Proxy::TinyproxyBasic << false << false;
}

// The traffic log, stderr with -v, standard output and what a client of
// --listen gets hold neither the password, nor user:password in Base64,
// nor a Proxy-Authorization line.
void tst_RelayAuth::passwordShowsNowhere()
{
    QFETCH(Proxy, proxy);
    QFETCH(bool, rightPassword);
    QFETCH(bool, fromUrl);
    DestinationServer echo(DestinationServer::Mode::Echo);
    const QString password = rightPassword ? passwordOf(proxy) : QStringLiteral("wrong secret:77");
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    CredentialsFile file;
    QProcessEnvironment env = environment(Secret::Nothing);
    QStringList common{QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(echo.port()), QStringLiteral("-v")};
    if (fromUrl)
        // Put together, not with arg(): the encoded password holds "%20" and "%3A".
        env.insert(QStringLiteral("https_proxy"), QStringLiteral("http://") + userOf(proxy) + QLatin1Char(':')
                                                      + QString::fromLatin1(QUrl::toPercentEncoding(password))
                                                      + QStringLiteral("@127.0.0.1:") + QString::number(portOf(proxy)));
    else
        common << QStringLiteral("--proxy") << QStringLiteral("127.0.0.1:%1").arg(portOf(proxy))
               << secretOptions(proxy, Secret::PasswordFile, file, password);

    QByteArray seen;
    const Run run = stdio(common + QStringList{QStringLiteral("--log"), logs.filePath(QStringLiteral("stdio.log"))},
                          env, "ping\n", rightPassword ? QByteArray("ping\n") : QByteArray());
    QVERIFY2(run.exitCode == (rightPassword ? 0 : 1), run.err.constData());
    seen += run.out + run.err;

    const quint16 listenPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    relay.process().setProcessEnvironment(env);
    QString why;
    QVERIFY2(relay.start(common + QStringList{QStringLiteral("--listen"), QString::number(listenPort),
                                              QStringLiteral("--log"), logs.filePath(QStringLiteral("listen.log"))},
                         &why),
             qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
    LoopbackSocket client;
    client.connectToPort(listenPort);
    client.write("ping\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.received().endsWith(rightPassword ? "ping\n" : "\r\n")
                                 && client.received().size() > SessionHarness::greeting().size(),
                             Wait);
    client.closeGracefully();
    QVERIFY(relay.waitForExit(Wait));
    seen += client.received() + relay.stdOut() + relay.stdErr();
    for (const char *name : {"stdio.log", "listen.log"}) {
        QFile log(logs.filePath(QLatin1String(name)));
        QVERIFY2(log.open(QIODevice::ReadOnly), name);
        const QByteArray text = log.readAll();
        // The tunnel's log is there; a refused one holds no 407 leg.
        QVERIFY2(text.contains("DEBUG STARTED"), name);
        QVERIFY2(text.contains("SERVER> ") == rightPassword, name);
        seen += text;
    }
    const QByteArray user = userOf(proxy).toUtf8();
    const QByteArray secret = password.toUtf8();
    for (const QByteArray &forbidden :
         {secret, (user + ':' + secret).toBase64(), secret.toBase64(), QUrl::toPercentEncoding(password),
          QByteArray("Proxy-Authorization"), QByteArray("Authorization:")}) {
        QVERIFY2(!seen.contains(forbidden), forbidden.constData());
    }
    // The user's own name may be told, when the proxy refused it.
    if (!rightPassword)
        QVERIFY2(seen.contains("refused the credentials of \"" + user + '"'), seen.constData());
}

// With a password the process is not dumpable: SIGABRT with an unlimited
// core size leaves no core file (this system writes "core" into the
// working folder). The same program without one, waiting for a silent
// proxy, does leave one: that shows the test can see a core at all.
void tst_RelayAuth::noCoreFileOnceItHoldsAPassword()
{
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (!pattern.open(QIODevice::ReadOnly) || !pattern.readAll().startsWith("core"))
        QSKIP("this system does not write core files into the working folder");
    const auto abortedLeavesCore = [](RelayCommand &relay, const QTemporaryDir &dir) {
        ::kill(pid_t(relay.pid()), SIGABRT);
        if (!relay.waitForExit(Wait))
            return QStringLiteral("did not end");
        if (relay.exitedNormally())
            return QStringLiteral("ended normally");
        return QDir(dir.path()).entryList({QStringLiteral("core*")}, QDir::Files).join(QLatin1Char(' '));
    };
    // Starts the relay on stdio through the proxy at proxyPort to toPort, in
    // dir, where it may leave a core file of any size.
    const auto startWithCores = [](RelayCommand &relay, const QTemporaryDir &dir, quint16 proxyPort, quint16 toPort,
                                   const QStringList &more, QString *why) {
        relay.process().setWorkingDirectory(dir.path());
        relay.process().setChildProcessModifier([] {
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &unlimited);
        });
        return relay.start(QStringList{QStringLiteral("--stdio"), QStringLiteral("--proxy"),
                                       QStringLiteral("127.0.0.1:%1").arg(proxyPort), QStringLiteral("--to"),
                                       QStringLiteral("127.0.0.1:%1").arg(toPort)}
                               + more,
                           why);
    };

    // The control: no password, the proxy never answers.
    {
        LoopbackListener silent;
        QVERIFY(silent.isListening());
        int connected = 0;
        connect(&silent, &LoopbackListener::accepted, this, [&connected] { ++connected; });
        QTemporaryDir dir;
        RelayCommand relay;
        QString why;
        QVERIFY2(startWithCores(relay, dir, silent.port(), 9, {}, &why), qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(connected > 0, Wait);
        const QString cores = abortedLeavesCore(relay, dir);
        if (!cores.startsWith(QLatin1String("core")))
            QSKIP(qPrintable(QStringLiteral("no core file without a password either (%1)").arg(cores)));
    }

    // With the password, the tunnel up.
    DestinationServer echo(DestinationServer::Mode::Echo);
    BasicAuthStandIn standIn("alice", "core pass:9", BasicAuthStandIn::After407::KeepChunked);
    QVERIFY(standIn.isListening());
    CredentialsFile file;
    QVERIFY(file.write(QStringLiteral("alice"), QStringLiteral("core pass:9")));
    QTemporaryDir dir;
    RelayCommand relay;
    QString why;
    QVERIFY2(startWithCores(relay, dir, standIn.port(), echo.port(), {QStringLiteral("--proxy-auth-file"), file.path()},
                            &why),
             qPrintable(why));
    relay.process().write("ping\n");
    QTRY_VERIFY_WITH_TIMEOUT(relay.stdOut().contains("ping\n"), Wait);
    QCOMPARE(abortedLeavesCore(relay, dir), QString());
}

// The proxy URL's password is let go from the process's own environment too
// once the tunnel has its copy (/proc/PID/environ shows that area as it is).
void tst_RelayAuth::environmentLosesThePassword()
{
    DestinationServer echo(DestinationServer::Mode::Echo);
    BasicAuthStandIn standIn("alice", "env pass:3", BasicAuthStandIn::After407::KeepChunked);
    QVERIFY(standIn.isListening());
    QProcessEnvironment env = environment(Secret::Nothing);
    env.insert(QStringLiteral("https_proxy"), QStringLiteral("http://alice:env%20pass%3A3@127.0.0.1:%1/").arg(standIn.port()));
    RelayCommand relay;
    relay.process().setProcessEnvironment(env);
    QString why;
    QVERIFY2(relay.start({QStringLiteral("--stdio"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(echo.port())},
                         &why),
             qPrintable(why));
    relay.process().write("ping\n");
    QTRY_VERIFY2_WITH_TIMEOUT(relay.stdOut().contains("ping\n"), relay.stdErr().constData(), Wait);
    QCOMPARE(standIn.tunnelCount(), 1);
    QFile environ(QStringLiteral("/proc/%1/environ").arg(relay.pid()));
    QVERIFY2(environ.open(QIODevice::ReadOnly), qPrintable(environ.errorString()));
    const QByteArray text = environ.readAll();
    QVERIFY2(text.contains("https_proxy=http://alice:"), text.constData());
    QVERIFY(!text.contains("env%20pass%3A3"));
    QVERIFY(text.contains("https_proxy=http://alice:**************@127.0.0.1:"));
}

void tst_RelayAuth::noCopyOfTheSecretOnceTheTunnelIsUp_data()
{
    QTest::addColumn<BasicAuthStandIn::After407>("after");
    QTest::addColumn<bool>("fromUrl");
    QTest::newRow("file, same connection") << BasicAuthStandIn::After407::KeepChunked << false;
    QTest::newRow("file, new connection") << BasicAuthStandIn::After407::Close << false;
    QTest::newRow("https_proxy, same connection") << BasicAuthStandIn::After407::KeepChunked << true;
}

// --stdio needs no credentials once its tunnel is up: its writable memory
// (heap, stacks, data; read through /proc/PID/mem, which root may read of a
// process that is not dumpable) then holds neither the password nor
// user:password in Base64, also not in buffers that were let go.
void tst_RelayAuth::noCopyOfTheSecretOnceTheTunnelIsUp()
{
    QFETCH(BasicAuthStandIn::After407, after);
    QFETCH(bool, fromUrl);
    const QByteArray user = "alice";
    const QByteArray password = "mem pass:41 Zq";
    DestinationServer echo(DestinationServer::Mode::Echo);
    BasicAuthStandIn standIn(user, password, after);
    QVERIFY(standIn.isListening());
    CredentialsFile file;
    QStringList arguments{QStringLiteral("--stdio"), QStringLiteral("--to"),
                          QStringLiteral("127.0.0.1:%1").arg(echo.port())};
    QProcessEnvironment env = environment(Secret::Nothing);
    if (fromUrl) {
        env.insert(QStringLiteral("https_proxy"), QStringLiteral("http://alice:mem%20pass%3A41%20Zq@127.0.0.1:%1/")
                                                      .arg(standIn.port()));
    } else {
        QVERIFY(file.write(QString::fromLatin1(user), QString::fromLatin1(password)));
        arguments << QStringLiteral("--proxy") << QStringLiteral("127.0.0.1:%1").arg(standIn.port())
                  << QStringLiteral("--proxy-auth-file") << file.path();
    }
    RelayCommand relay;
    relay.process().setProcessEnvironment(env);
    QString why;
    QVERIFY2(relay.start(arguments, &why), qPrintable(why));
    relay.process().write("ping\n");
    QTRY_VERIFY2_WITH_TIMEOUT(relay.stdOut().contains("ping\n"), relay.stdErr().constData(), Wait);
    QCOMPARE(standIn.tunnelCount(), 1);

    QFile maps(QStringLiteral("/proc/%1/maps").arg(relay.pid()));
    QFile mem(QStringLiteral("/proc/%1/mem").arg(relay.pid()));
    if (!maps.open(QIODevice::ReadOnly) || !mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        QSKIP("this test may not read the command's memory (it needs root or CAP_SYS_PTRACE)");
    QByteArray writable;
    qsizetype regions = 0;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // "start-end perms offset dev inode [path]": the private writable ones.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields.at(1).startsWith("rw"))
            continue;
        const QList<QByteArray> range = fields.at(0).split('-');
        bool okStart = false;
        bool okEnd = false;
        const qulonglong start = range.value(0).toULongLong(&okStart, 16);
        const qulonglong end = range.value(1).toULongLong(&okEnd, 16);
        if (!okStart || !okEnd || end <= start || end - start > LargestRegion || !mem.seek(qint64(start)))
            continue;
        const QByteArray bytes = mem.read(qint64(end - start));
        writable += bytes;
        regions += bytes.isEmpty() ? 0 : 1;
    }
    QVERIFY2(regions > 0, "no writable region could be read");
    // The user's name is there (it may be told): the reading itself works.
    QVERIFY(writable.contains(user));
    for (const QByteArray &forbidden : {password, (user + ':' + password).toBase64()})
        QVERIFY2(!writable.contains(forbidden), forbidden.constData());
}

void tst_RelayAuth::cleanupTestCase()
{
    // Entries stay null if initTestCase() stopped before all four were made. The squids are
    // stopped before the KDC that they were given.
    for (auto &squid : m_squid) {
        if (squid)
            squid->stop();
    }
    m_tinyproxy.stop();
    m_kdc.stop();
    m_sshd.stop();
}

// The test needs an event loop for its sockets and processes but no window, so it gets a
// QCoreApplication and runs without a display.
QTEST_GUILESS_MAIN(tst_RelayAuth)
#include "tst_relay_auth.moc"
