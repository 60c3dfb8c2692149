// quorvel-relay through proxies that ask for NTLM, judged by GSSAPI's own
// NTLM acceptor (the NtlmProxyFixture stand-in, NTLMv2 only): NTLM offered
// alone and inside Negotiate for a user without a Kerberos ticket, user
// names with their domain, a wrong password refused, NTLMv2 whatever the
// client's environment says, and legs that must share one connection.
#include "CredentialsFile.h"
#include "DestinationServer.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "NtlmAuth.h"
#include "NtlmProxyFixture.h"
#include "RelayCommand.h"
#include "SessionHarness.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int Wait = 15000;
using Mode = NtlmProxyFixture::Mode;

// An exitCode of -1 means the relay did not start, did not end in time or did not exit normally.
// In the first two cases err carries the harness's own explanation, so a failed check on the code
// can print err and show the reason.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // The traffic log of the run.
    QByteArray log;
};

// The NT response lengths the acceptor saw in accepted or refused answers.
QList<int> ntLengths(const QStringList &events)
{
    QList<int> lengths;
    static const QRegularExpression ntlen(QStringLiteral("ntlen=(\\d+)"));
    for (const QString &e : events) {
        // An event without the field, such as "c1 challenge", adds nothing. An empty result
        // therefore means that the acceptor judged no answer at all.
        const QRegularExpressionMatch m = ntlen.match(e);
        if (m.hasMatch())
            lengths << m.captured(1).toInt();
    }
    return lengths;
}

} // namespace

// QTest's data table stores each column as a metatype. The macro specialises a Qt template, so it
// has to stand outside the unnamed namespace and name the type in full.
Q_DECLARE_METATYPE(NtlmProxyFixture::Mode)

class tst_RelayNtlm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void stdioThroughTheStandIn_data();
    void stdioThroughTheStandIn();
    void listenServesClientsInARow();
    void legsOnTwoConnectionsAreRefused();

private:
    QProcessEnvironment environment(const QStringList &extra = {}) const;
    Run stdio(quint16 proxyPort, const QString &user, const QString &password, const QProcessEnvironment &env);

    // Lives as long as the test object, so the paths handed to every relay stay valid. It holds
    // krb5.conf; the ticket cache is a name in here, "none", that no test creates.
    QTemporaryDir m_noTickets;
};

void tst_RelayNtlm::initTestCase()
{
    // A skip in initTestCase() skips all the tests of the class, so none of them runs without what
    // the fixture needs.
    if (const QString missing = NtlmProxyFixture::missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    QVERIFY(m_noTickets.isValid());
    // Opening for writing is enough to create the file; nothing is written to it.
    QFile config(m_noTickets.filePath(QStringLiteral("krb5.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
}

// No Kerberos ticket anywhere (an empty configuration and cache), no proxy
// of whoever runs the tests.
QProcessEnvironment tst_RelayNtlm::environment(const QStringList &extra) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The two NTLM variables go as well, so that a setting of whoever runs the tests cannot decide
    // the outcome. This has to come before extra is applied, because one row puts LM_COMPAT_LEVEL
    // back.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "no_proxy",
                             "NTLM_USER_FILE", "LM_COMPAT_LEVEL"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("KRB5_CONFIG"), m_noTickets.filePath(QStringLiteral("krb5.conf")));
    env.insert(QStringLiteral("KRB5CCNAME"), QStringLiteral("FILE:") + m_noTickets.filePath(QStringLiteral("none")));
    // Splits at the first equals sign only: "LM_COMPAT_LEVEL=0" gives the name LM_COMPAT_LEVEL and
    // the value 0, and a further equals sign would stay in the value.
    for (const QString &v : extra)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    return env;
}

// Reports trouble through the Run instead of QVERIFY, which returns without a value and so cannot
// be used here. The echo server and the credentials file are declared before the relay, so they
// are destroyed after it.
Run tst_RelayNtlm::stdio(quint16 proxyPort, const QString &user, const QString &password,
                         const QProcessEnvironment &env)
{
    Run run;
    DestinationServer echo(DestinationServer::Mode::Echo);
    CredentialsFile file;
    if (!file.write(user, password)) {
        run.err = "cannot write the credentials file";
        return run;
    }
    const QString logPath = QDir(file.directory()).filePath(QStringLiteral("debug.log"));
    RelayCommand relay;
    relay.process().setProcessEnvironment(env);
    QString why;
    if (!relay.start({QStringLiteral("--stdio"), QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(proxyPort),
                      QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(echo.port()),
                      QStringLiteral("--proxy-auth-file"), file.path(), QStringLiteral("--log"), logPath},
                     &why)) {
        run.err = why.toUtf8();
        return run;
    }
    // The wait ends on the echo or on the relay's exit, since a refused login never echoes. Its
    // result is dropped because both endings, and a timeout, are sorted out by the exit code and
    // output collected below.
    relay.process().write("ntlm ping\n");
    (void)QTest::qWaitFor([&] { return relay.stdOut().contains("ntlm ping\n") || !relay.isRunning(); }, Wait);
    // End of input is the only request to finish that the relay gets here. Sent after the wait, it
    // cannot overtake the echo.
    relay.process().closeWriteChannel();
    if (!relay.waitForExit(Wait)) {
        relay.kill();
        run.err = relay.stdErr() + "\n(quorvel-relay did not end in time)";
        return run;
    }
    run.out = relay.stdOut();
    run.err = relay.stdErr();
    run.exitCode = relay.exitedNormally() ? relay.exitCode() : -1;
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        run.log = log.readAll();
    return run;
}

void tst_RelayNtlm::stdioThroughTheStandIn_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // NAME=value for the command's environment.
    QTest::addColumn<QStringList>("extra");
    // Empty: the tunnel comes up; otherwise the message on stderr.
    QTest::addColumn<QString>("refusal");
    const QString right = NtlmProxyFixture::password();
    const QString domainUser = NtlmProxyFixture::domain() + QLatin1Char('\\') + NtlmProxyFixture::user();
    // The same account in its other spelling: the acceptor must report user=CORP\alice for both,
    // so the relay has to take the domain from behind the @ as well.
    const QString upn = NtlmProxyFixture::user() + QLatin1Char('@') + NtlmProxyFixture::domain();
    QTest::newRow("NTLM, DOMAIN\\user") << Mode::Ntlm << domainUser << right << QStringList{} << QString();
    QTest::newRow("NTLM, user@domain") << Mode::Ntlm << upn << right << QStringList{} << QString();
    QTest::newRow("NTLM, the client's environment asking for NTLMv1")
        << Mode::Ntlm << domainUser << right << QStringList{QStringLiteral("LM_COMPAT_LEVEL=0")} << QString();
    QTest::newRow("NTLM, wrong password")
        << Mode::Ntlm << domainUser << QStringLiteral("not it") << QStringList{}
        << QStringLiteral("refused the credentials of \"CORP\\alice\" (NTLM)");
    // User and password are right here. NTLMv2 mixes the domain into its key, so the answer still
    // does not match.
    QTest::newRow("NTLM, wrong domain")
        << Mode::Ntlm << QStringLiteral("OTHER\\alice") << right << QStringList{}
        << QStringLiteral("refused the credentials of \"OTHER\\alice\" (NTLM)");
    QTest::newRow("Negotiate without a ticket, DOMAIN\\user")
        << Mode::Negotiate << domainUser << right << QStringList{} << QString();
    // The message names the scheme the proxy offered, while the ntlen checks still demand that the
    // answer inside it was NTLM.
    QTest::newRow("Negotiate without a ticket, wrong password")
        << Mode::Negotiate << domainUser << QStringLiteral("not it") << QStringList{}
        << QStringLiteral("refused the credentials of \"CORP\\alice\" (Negotiate)");
}

// The acceptor's verdict is the measure: the right password passes, a wrong
// one is refused, and every answer it saw was NTLMv2 (an NT response longer
// than NTLMv1's 24 bytes), on the one connection that began the exchange.
void tst_RelayNtlm::stdioThroughTheStandIn()
{
    QFETCH(Mode, mode);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QStringList, extra);
    QFETCH(QString, refusal);
    NtlmProxyFixture proxy(mode);
    QUORVEL_START_NTLM_PROXY(proxy);
    const Run run = stdio(proxy.port(), user, password, environment(extra));
    // Read after stdio() has returned, when the relay is gone and the exchange is over.
    const QStringList events = proxy.events();
    qInfo("stand-in: %s", qPrintable(events.join(QStringLiteral(" | "))));
    if (refusal.isEmpty()) {
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(run.out, QByteArray("ntlm ping\n"));
        // The exact count rules out a second attempt, and c1 in all three events shows that no leg
        // moved to another connection.
        QCOMPARE(events.size(), 3);
        QCOMPARE(events.value(0), QStringLiteral("c1 challenge"));
        QCOMPARE(events.value(1), QStringLiteral("c1 negotiate"));
        QVERIFY2(events.value(2).startsWith(QStringLiteral("c1 accepted ")), qPrintable(events.value(2)));
        QVERIFY2(events.value(2).endsWith(QStringLiteral(" user=CORP\\alice")), qPrintable(events.value(2)));
    } else {
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("quorvel-relay: proxy 127.0.0.1:" + QByteArray::number(proxy.port()) + ' '
                                    + refusal.toUtf8()),
                 run.err.constData());
        // " refused ntlen=" means the acceptor weighed a real answer. A refusal for a missing
        // context reads differently, as legsOnTwoConnectionsAreRefused() shows, and would not
        // count.
        QVERIFY2(std::any_of(events.begin(), events.end(),
                             [](const QString &e) { return e.contains(QLatin1String(" refused ntlen=")); }),
                 qPrintable(events.join(QLatin1Char('|'))));
    }
    // No leg that carries credentials, no token, no password in the log or on stderr.
    for (const QByteArray &text : {run.log, run.err}) {
        QVERIFY2(!text.contains(password.toUtf8()), text.constData());
        // NTLMSSP is the signature that opens every NTLM message, so finding it would mean that a
        // raw token was written out.
        QVERIFY2(!text.contains("Proxy-Authorization") && !text.contains("TlRMTVNT") && !text.contains("NTLMSSP"),
                 text.constData());
    }
    // Shows that the log was really written; an empty one would pass the checks above without
    // proving anything.
    if (refusal.isEmpty())
        QVERIFY2(run.log.contains("ntlm ping"), run.log.constData());
    const QList<int> lengths = ntLengths(events);
    // Needed before the loop, which would pass on an empty list.
    QVERIFY(!lengths.isEmpty());
    for (int n : lengths)
        QVERIFY2(n > 24, qPrintable(QStringLiteral("an NT response of %1 bytes").arg(n)));
}

// --listen keeps the password for later clients: each is answered anew, on
// its own proxy connection.
void tst_RelayNtlm::listenServesClientsInARow()
{
    NtlmProxyFixture proxy(Mode::Ntlm);
    QUORVEL_START_NTLM_PROXY(proxy);
    DestinationServer echo(DestinationServer::Mode::Echo);
    CredentialsFile file;
    QVERIFY(file.write(NtlmProxyFixture::domain() + QLatin1Char('\\') + NtlmProxyFixture::user(),
                       NtlmProxyFixture::password()));
    const quint16 listenPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    relay.process().setProcessEnvironment(environment());
    QString why;
    QVERIFY2(relay.start(RelayCommand::listenArguments(listenPort, proxy.port(), echo.port())
                             + QStringList{QStringLiteral("--keep-listening"), QStringLiteral("--proxy-auth-file"),
                                           file.path()},
                         &why),
             qPrintable(why));
    // A started process need not be listening yet, and connectToPort() below is tried just once
    // for each client.
    QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
    for (int i = 0; i < 2; ++i) {
        LoopbackSocket client;
        client.connectToPort(listenPort);
        client.write("hello\n");
        QTRY_VERIFY2_WITH_TIMEOUT(client.received().endsWith("HTTP/1.1 200 Connection established\r\n\r\nhello\n"),
                                  client.received().constData(), Wait);
        client.closeGracefully();
        // One acceptance after the first client, two after the second. If the second client were
        // served without a login of its own, the count would stay at 1.
        QTRY_COMPARE_WITH_TIMEOUT(proxy.events().filter(QStringLiteral(" accepted ")).size(), i + 1, Wait);
    }
    QCOMPARE(relay.stdErr(), QByteArray());
}

// The stand-in is a fair judge: an authenticate message on another
// connection than its negotiate message is refused, even with the right
// password (NTLM authenticates the connection).
void tst_RelayNtlm::legsOnTwoConnectionsAreRefused()
{
    NtlmProxyFixture proxy(Mode::Ntlm);
    QUORVEL_START_NTLM_PROXY(proxy);
    // Sends one CONNECT and returns only what arrived after it. A timeout is not reported here:
    // the caller's check on the returned text fails and prints it.
    const auto exchange = [&](LoopbackSocket &s, const QByteArray &authorization) {
        const qsizetype before = s.received().size();
        s.write("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Authorization: " + authorization
                + "\r\n\r\n");
        (void)QTest::qWaitFor([&] { return s.received().mid(before).contains("\r\n\r\n"); }, Wait);
        return s.received().mid(before);
    };
    LoopbackSocket first;
    first.connectToPort(proxy.port());
    const QByteArray answer = exchange(first, "NTLM " + NtlmAuth::negotiateMessage().toBase64());
    // The pattern requires a token after the scheme name, so a bare offer of NTLM does not pass
    // for a challenge.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Proxy-Authenticate: NTLM ([A-Za-z0-9+/=]+)")).match(QString::fromLatin1(answer));
    QVERIFY2(m.hasMatch(), answer.constData());
    QString problem;
    const auto challenge = NtlmAuth::parseChallenge(QByteArray::fromBase64(m.captured(1).toLatin1()), &problem);
    QVERIFY2(challenge, qPrintable(problem));
    // Built from the genuine challenge and the right credentials, so the connection it is sent on
    // is the only thing wrong with it.
    const QByteArray authenticate = NtlmAuth::authenticateMessage(
        *challenge, ProxyCredentials((NtlmProxyFixture::domain() + QLatin1Char('\\') + NtlmProxyFixture::user()).toUtf8(),
                                     NtlmProxyFixture::password().toUtf8()));
    // The first socket is still open at this point, so the refusal cannot come from its exchange
    // having been closed.
    LoopbackSocket second;
    second.connectToPort(proxy.port());
    const QByteArray refused = exchange(second, "NTLM " + authenticate.toBase64());
    QVERIFY2(refused.startsWith("HTTP/1.1 407 "), refused.constData());
    // Status 407 alone would also fit a wrong password. This event pins the reason: an
    // authenticate message, NTLM's type 3, on a second connection where no exchange had begun.
    QVERIFY2(proxy.events().contains(QStringLiteral("c2 refused no-context kind=3")),
             qPrintable(proxy.events().join(QLatin1Char('|'))));
}

QTEST_GUILESS_MAIN(tst_RelayNtlm)
#include "tst_relay_ntlm.moc"
