// The command's proxy stage driven with scripted proxy answers: the window's
// request first, the 407 answered on the same connection once its body is
// read away (by length or chunks) or on a new one, Digest's stale nonce, the
// leg cap, and the messages, none of which may hold the password.
#include "AuthenticatingHandshake.h"
#include "NtlmAuth.h"

#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QtEndian>

namespace {

// How messages name the proxy. The expected failure lines are built from it, so the proxy's host
// in them comes from this label and not from the target's proxy host, which some tests set to
// proxy.corp.
const QString Label = QStringLiteral("proxy 127.0.0.1:3128");
// Holds a colon and a space on purpose: Basic joins user and password with a colon, so a password
// with one of its own shows that it goes out whole.
const QByteArray Password = "s3cr:et pw";
// "alice:s3cr:et pw" in Base64: it must not be in any message either.
const QByteArray Basic = "Basic YWxpY2U6czNjcjpldCBwdw==";
// The opening request is plain HTTP/1.0 without a Host line or credentials; the legs that carry
// credentials are HTTP/1.1 and start with Head.
const QByteArray First = "CONNECT example.org:22 HTTP/1.0\r\n\r\n";
// Stops right after the header's name, so a test appends the scheme, its data and the empty line
// to get a whole request.
const QByteArray Head = "CONNECT example.org:22 HTTP/1.1\r\nHost: example.org:22\r\nProxy-Authorization: ";
// A marker and not proxy data: the feeding loops compare a whole chunk with it and call
// takeProxyEnd() in its place.
const QByteArray End = "<end>";

const QByteArray Ok = "HTTP/1.1 200 Connection established\r\n\r\n";
// Brings its own line end, so a row can put further header lines, or the empty line that ends the
// header, straight after it.
const QByteArray BasicChallenge = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";

// Every signal of the handshake as one line, in order; a Digest answer's
// client nonce and response (random) masked.
class Recorder : public QObject {
public:
    // Connects to four signals of the handshake; waitingForPerson is left out, so a test that
    // cares about it makes its own connection. Create the recorder before feeding any data, or the
    // first signals are missed.
    explicit Recorder(AuthenticatingHandshake &h)
    {
        connect(&h, &ProxyHandshake::sendRequest, this, [this](const QByteArray &r) { add("send", r); });
        connect(&h, &ProxyHandshake::reconnectAndSend, this, [this](const QByteArray &r) { add("reconnect", r); });
        connect(&h, &ProxyHandshake::established, this,
                [this](const QByteArray &head, const QByteArray &rest) { add("established", head + "|" + rest); });
        connect(&h, &ProxyHandshake::failed, this, [this](const QString &m) { add("failed", m.toUtf8()); });
    }
    // Adds one entry to raw and one to lines per signal, so the same index means the same signal
    // in both. raw keeps the bytes unmasked, which the password check needs.
    void add(const char *what, const QByteArray &bytes)
    {
        raw << bytes;
        QString text = QString::fromUtf8(bytes);
        // The server's nonce and the nc count stay readable, so a row still proves which challenge
        // was answered. Example: cnonce="3fa9" becomes cnonce="C", while nonce="n1" is left alone.
        text.replace(QRegularExpression(QStringLiteral("cnonce=\"[0-9a-f]+\"")), QStringLiteral("cnonce=\"C\""));
        text.replace(QRegularExpression(QStringLiteral("response=\"[0-9a-f]+\"")), QStringLiteral("response=\"R\""));
        lines << QString::fromLatin1(what) + QLatin1Char(':') + text;
    }
    // Each entry is the signal's short name, a colon and its text, such as "send:CONNECT ...". For
    // established the header and the bytes after it are joined by "|".
    QStringList lines;
    QList<QByteArray> raw;
};

// A person behind a dialog: asked, answers later (or cancels), told what
// came of it.
class PersonSource final : public CredentialSource {
public:
    bool canGivePassword() const override { return true; }
    // Records the question and returns without an answer, which leaves the handshake waiting until
    // the test calls give() or cancel().
    void ask(const CredentialRequest &request) override { asked << request; }
    void withdraw() override
    {
        ++withdrawn;
        if (withdrawnOutside)
            ++*withdrawnOutside;
    }
    void accepted(const CredentialRequest &) override { ++acceptedCount; }
    // Emits whether or not a question is open, so tests can also send an answer that comes too
    // late.
    void give(const QByteArray &user, const QByteArray &password) { emit provided(ProxyCredentials(user, password)); }
    void cancel() { emit declined(); }

    QList<CredentialRequest> asked;
    int withdrawn = 0;
    // Counted here too, for a test that outlives the source.
    int *withdrawnOutside = nullptr;
    int acceptedCount = 0;
};

// The window's form of the handshake, with a person as its source.
std::unique_ptr<AuthenticatingHandshake> personHandshake(PersonSource **source)
{
    // The raw pointer is taken before ownership moves into the handshake. It is valid as long as
    // the handshake lives and must not be used after that.
    auto person = std::make_unique<PersonSource>();
    *source = person.get();
    // Uses the constructor that takes the target as a function and the credentials from a source.
    // Negotiate is not among the schemes, so no Kerberos token is made in these tests.
    return std::make_unique<AuthenticatingHandshake>(
        [] {
            // Destination host and port, then the proxy's host and port. The last two come back in
            // the question as proxy.corp:3128.
            return AuthenticatingHandshake::Target{QStringLiteral("example.org"), QStringLiteral("22"),
                                                   QStringLiteral("proxy.corp"), 3128};
        },
        Label, ProxyAuthSettings::Digest | ProxyAuthSettings::Ntlm | ProxyAuthSettings::Basic, std::move(person));
}

// The example challenge of the NTLM documentation (target info "Domain",
// "Server"), as a proxy sends it.
QByteArray ntlmChallenge()
{
    return QByteArray::fromHex("4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
                               "2400240044000000060070170000000f530065007200760065007200"
                               "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
}

// Without a password the credentials keep their default state, which is how the rows on missing
// credentials are set up. The user is "alice" otherwise, the name that the refusal messages quote.
ProxyAuthSettings settings(int schemes, bool password)
{
    ProxyAuthSettings s;
    s.schemes = schemes;
    if (password)
        s.credentials = ProxyCredentials("alice", Password);
    return s;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name. The table-driven script() covers exchanges that are decided inside the
// calls; the other tests need the event loop, a person as source, or a look inside the messages.
class tst_AuthHandshake : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void script_data();
    void script();
    void negotiateTokenIsMadeOffTheLoop();
    void negotiateFallsBackToPassword();
    void negotiateWithoutTicketGivesGssapiText();
    void idnaAndIpv6Authority();
    void refusedUserIsShownSafely();
    void personAnswersLater();
    void personCancels();
    void deletedWhileAskingWithdraws();
    void ntlmLegsShareOneConnection();
    void ntlmConnectionClosedBetweenLegs_data();
    void ntlmConnectionClosedBetweenLegs();
};

// A row gives the allowed schemes, whether a password is set, the proxy's chunks and the complete
// list of recorded lines. script() compares without turning the event loop, so no row may depend
// on a Negotiate token, which arrives through the loop.
void tst_AuthHandshake::script_data()
{
    QTest::addColumn<int>("schemes");
    QTest::addColumn<bool>("password");
    // What the proxy sends, chunk by chunk; "<end>" for its end of stream.
    QTest::addColumn<QList<QByteArray>>("proxy");
    QTest::addColumn<QStringList>("expected");
    // The rows that use this offer no Negotiate challenge, so allowing Kerberos in them starts no
    // token.
    const int all = ProxyAuthSettings::AllSchemes;
    // Leaves out NTLM as well as Kerberos: Digest and Basic are what remains.
    const int noKerberos = ProxyAuthSettings::Digest | ProxyAuthSettings::Basic;

    // The header ends at its empty line. What came after it in the same chunk already belongs to
    // the tunnel and must come out as the second argument of established, or the client loses the
    // server's first bytes.
    QTest::newRow("200 at once, bytes after it handed on")
        << all << true << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\nSSH-2.0-x\r\n"}
        << QStringList{"established:HTTP/1.0 200 OK\r\n\r\n|SSH-2.0-x\r\n"};
    // A final answer other than 407 ends the handshake even though a password is at hand. The
    // message quotes the status line and leaves the body out.
    QTest::newRow("403 as today") << all << true << QList<QByteArray>{"HTTP/1.0 403 Filtered\r\n\r\n<html>"}
                                  << QStringList{"failed:proxy answered \"HTTP/1.0 403 Filtered\""};
    QTest::newRow("not HTTP") << all << true << QList<QByteArray>{"SSH-2.0-x\r\n"}
                              << QStringList{"failed:proxy's answer is not HTTP: \"SSH-2.0-x\""};
    QTest::newRow("closed without answer") << all << true << QList<QByteArray>{End}
                                           << QStringList{"failed:proxy closed the connection without answering"};

    // The ten body bytes come as 4, 3 and 3. They have to be counted off exactly: one left unread
    // would be taken for the start of the next answer on this connection.
    QTest::newRow("407 kept open, Content-Length body in pieces")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Proxy Authentication Required\r\n" + BasicChallenge
                                 + "Content-Length: 10\r\n\r\n0123",
                             "456", "789", Ok + "tunnel"}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|tunnel"};
    // Exercises the chunk reader where it can slip: an extension after the size (5;x=y), a CR and
    // its LF split between two pieces, a hexadecimal size (1A is 26 letters) and a trailer line.
    // The body is over at the empty line after the trailer, which comes in a piece of its own.
    QTest::newRow("407 kept open, chunked body with trailer")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r",
                             "\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n", "\r\n", Ok}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // With a length of 0 the body is over as soon as the header is, so the request goes out on the
    // first piece. The second holds the 200 and one tunnel byte, handed on as the rest.
    QTest::newRow("407 with an empty body, the 200 in the same chunk as its end")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n", Ok + "x"}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"), "established:" + QString::fromLatin1(Ok) + "|x"};
    // The proxy has said it will close, so there is no point in waiting for the remaining 4997
    // body bytes; the request is meant for a new connection right away.
    QTest::newRow("Connection: close: a new connection at once")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Connection: close\r\nContent-Length: 5000\r\n\r\nabc",
                             Ok}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // An HTTP/1.0 connection closes after its answer unless the proxy says otherwise, so even a
    // complete, empty body does not let it be used again.
    QTest::newRow("HTTP/1.0 407 without keep-alive: a new connection")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.0 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n", Ok}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // Keep-alive is accepted from Proxy-Connection too. The two body bytes still have to be read
    // away before the 200.
    QTest::newRow("HTTP/1.0 407 with keep-alive: the same connection")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.0 407 Auth\r\n" + BasicChallenge
                                 + "Proxy-Connection: keep-alive\r\nContent-Length: 2\r\n\r\nab",
                             Ok}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"), "established:" + QString::fromLatin1(Ok) + "|"};
    // With neither a length nor chunks the body runs until the proxy closes, so its end cannot be
    // found on an open connection and the next leg needs another one.
    QTest::newRow("no body framing: a new connection")
        << noKerberos << true << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "\r\n<html>", Ok}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // Only 3 of the 100 announced bytes arrive before the end. The challenge was complete by then,
    // so this costs a new connection and does not fail the handshake.
    QTest::newRow("closed while the body is read: a new connection")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 100\r\n\r\nabc", End, Ok}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // "zz" is not a hexadecimal size. Where the next answer would begin is then unknown, so the
    // connection is given up while the challenge is still answered.
    QTest::newRow("broken chunks: a new connection")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Ok}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "established:" + QString::fromLatin1(Ok) + "|"};

    // The two challenges differ in more than the nonce: this one names an algorithm and the stale
    // one does not, which shows that the parameter is sent back only when the proxy gave it.
    const QByteArray digest = "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"n1\", qop=\"auth\", algorithm=MD5\r\n";
    const QByteArray digestStale = "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"n2\", qop=\"auth\", stale=true\r\n";
    // %1 is the nonce and %2 the algorithm parameter with its leading comma, or nothing. nc stays
    // at 00000001 in every leg because each nonce is used for the first time.
    const QString digestLeg = QString::fromLatin1(Head)
                              + "Digest username=\"alice\", realm=\"corp\", nonce=\"%1\", uri=\"example.org:22\"%2,"
                                " response=\"R\", qop=auth, nc=00000001, cnonce=\"C\"\r\n\r\n";
    // Basic stands first in the answer and Digest is still chosen: the scheme's strength decides,
    // not the order of the header lines.
    QTest::newRow("Digest preferred to Basic")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + digest + "Content-Length: 0\r\n\r\n", Ok}
        << QStringList{"send:" + digestLeg.arg("n1", ", algorithm=MD5"), "established:" + QString::fromLatin1(Ok) + "|"};
    // stale=true says that the nonce was too old, not that the password was wrong, so the same
    // credentials are tried again with n2 and nobody is told of a refusal.
    QTest::newRow("Digest stale=true: one more leg with the new nonce")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + digest + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 407 Auth\r\n" + digestStale + "Content-Length: 0\r\n\r\n", Ok}
        << QStringList{"send:" + digestLeg.arg("n1", ", algorithm=MD5"), "send:" + digestLeg.arg("n2", ""),
                       "established:" + QString::fromLatin1(Ok) + "|"};
    // The legs are the plain request, the one with n1 and the one with n2. A proxy that calls
    // every nonce stale would otherwise keep the handshake going without end, so the next stale
    // answer counts as a refusal.
    QTest::newRow("Digest stale twice: three legs, then the end")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + digest + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 407 Auth\r\n" + digestStale + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 407 Auth\r\n" + digestStale + "Content-Length: 0\r\n\r\n"}
        << QStringList{"send:" + digestLeg.arg("n1", ", algorithm=MD5"), "send:" + digestLeg.arg("n2", ""),
                       "failed:" + Label + " refused the credentials of \"alice\" (Digest)"};
    // The same challenge again without stale means that the credentials were wrong. The second 407
    // has no body framing, which does not matter: the header is enough to decide.
    QTest::newRow("Digest refused") << noKerberos << true
                                    << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + digest + "Content-Length: 0\r\n\r\n",
                                                         "HTTP/1.1 407 Auth\r\n" + digest + "\r\n"}
                                    << QStringList{"send:" + digestLeg.arg("n1", ", algorithm=MD5"),
                                                   "failed:" + Label + " refused the credentials of \"alice\" (Digest)"};
    // Basic has no nonce to renew, so a second 407 after the password is final. The message names
    // the user and the scheme, not the password.
    QTest::newRow("Basic refused")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n"}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "failed:" + Label + " refused the credentials of \"alice\" (Basic)"};
    // Once credentials have been sent, a 401 is read as their refusal, like a 407. The first
    // answer is HTTP/1.0 without keep-alive, hence the new connection.
    QTest::newRow("401 after credentials, as tinyproxy refuses them")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.0 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.0 401 Unauthorized\r\n" + BasicChallenge + "\r\n"}
        << QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "failed:" + Label + " refused the credentials of \"alice\" (Basic)"};
    // Unlike 401 and 407, a 403 is not blamed on the credentials: the proxy may have accepted them
    // and still forbid the destination, so its own status line is shown.
    QTest::newRow("403 after credentials")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 403 Forbidden\r\n\r\n"}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"),
                       "failed:proxy answered \"HTTP/1.1 403 Forbidden\""};

    // Interim answers before the final one are skipped, in any leg.
    QTest::newRow("100 Continue and 103 before the 200")
        << all << true << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n", Ok + "x"}
        << QStringList{"established:" + QString::fromLatin1(Ok) + "|x"};
    // The interim answer shares a piece with the 407 in the first leg and with the 200 in the
    // second. In both the reader must go on to the next status line in the bytes it already holds.
    QTest::newRow("100 Continue before the 407 and before the 200 after credentials")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Auth\r\n" + BasicChallenge
                                 + "Content-Length: 0\r\n\r\n",
                             "HTTP/1.1 100 Continue\r\n\r\n" + Ok}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"), "established:" + QString::fromLatin1(Ok) + "|"};
    // Control characters in a challenge's parameters: never copied into a request.
    QTest::newRow("Digest nonce with a bare CR")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"corp\", nonce=\"ab\rX-Injected: 1\","
                             " qop=\"auth\"\r\nContent-Length: 0\r\n\r\n"}
        << QStringList{"failed:" + Label + " asks for authentication (Digest realm=\"corp\") with control characters in a"
                                            " challenge, which quorvel-relay does not answer"};
    // opaque is sent back unchanged in a Digest answer, so it is held to the same rule as the
    // nonce.
    QTest::newRow("Digest opaque with 0x01 and 0x7f")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"corp\", nonce=\"n\", opaque=\"a\x01\x7f\""
                             "\r\nContent-Length: 0\r\n\r\n"}
        << QStringList{"failed:" + Label + " asks for authentication (Digest realm=\"corp\") with control characters in a"
                                            " challenge, which quorvel-relay does not answer"};
    // The realm holds a backslash followed by ESC, an escaped pair inside a quoted string. The
    // check has to see the character after the backslash; the message then shows it as the text
    // \x1b.
    QTest::newRow("escaped control character in a realm")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"a\\\x1b\"\r\nContent-Length: 0\r\n\r\n"}
        << QStringList{"failed:" + Label + " asks for authentication (Basic realm=\"a\\x1b\") with control characters in a"
                                            " challenge, which quorvel-relay does not answer"};
    // The 0x7f spoils just the Digest challenge. Basic, with a tab in its realm, is still
    // answered, so one bad challenge does not make the whole 407 unusable.
    QTest::newRow("a tab is no control character here, and a clean challenge beside a bad one is answered")
        << noKerberos << true
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"corp\", nonce=\"a\x7f\"\r\n"
                             "Proxy-Authenticate: Basic realm=\"c\torp\"\r\nContent-Length: 0\r\n\r\n",
                             Ok}
        << QStringList{"send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"), "established:" + QString::fromLatin1(Ok) + "|"};
    // Both challenges are listed in the order the proxy sent them, including Negotiate, which this
    // row does not allow. No password is set, so the message says where one can come from.
    QTest::newRow("no credentials")
        << noKerberos << false
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Proxy-Authenticate: Negotiate\r\n\r\n"}
        << QStringList{"failed:" + Label
                       + " asks for authentication (Basic realm=\"corp\", Negotiate): give --proxy-auth-file FILE,"
                         " user:password@ in https_proxy, or a Kerberos ticket (kinit)"};
    // NTLM's first leg may open a new connection; only its later legs are tied to one.
    QTest::newRow("NTLM only") << all << true
                               << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n",
                                                    "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n"}
                               << QStringList{"reconnect:" + QString::fromLatin1(Head)
                                                  + "NTLM TlRMTVNTUAABAAAABYIIogAAAAAoAAAAAAAAACgAAAAAAAAAAAAADw==\r\n\r\n",
                                              "failed:" + Label
                                                  + " answered the NTLM negotiate message without a challenge"
                                                    " (NTLM with a token)"};
    // A password is set, but the one scheme on offer is not allowed; the message points at the
    // option and not at missing credentials.
    QTest::newRow("NTLM only, not allowed")
        << noKerberos << true << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n"}
        << QStringList{"failed:" + Label + " asks for authentication (NTLM), and --proxy-auth allows none of these"};
    // Without a Proxy-Authenticate line there is nothing to choose from, so the message quotes the
    // status line in place of a list of schemes.
    QTest::newRow("no challenge at all")
        << all << true << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n\r\n"}
        << QStringList{"failed:" + Label + " answered \"HTTP/1.1 407 Auth\" without naming a way to authenticate (no Proxy-Authenticate)"};
    // Schemes of 0 means that no 407 is answered at all. This has its own text, apart from the
    // case where some schemes are allowed but none of them is offered.
    QTest::newRow("--proxy-auth none") << 0 << true << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "\r\n"}
                                       << QStringList{"failed:" + Label
                                                      + " asks for authentication (Basic realm=\"corp\"), and answering"
                                                        " is turned off (--proxy-auth none)"};
    // The handshake does not fall back to a weaker scheme than allowed: with Digest alone
    // permitted, the password is not sent as Basic.
    QTest::newRow("Basic offered, only Digest allowed")
        << int(ProxyAuthSettings::Digest) << true << QList<QByteArray>{"HTTP/1.1 407 Auth\r\n" + BasicChallenge + "\r\n"}
        << QStringList{"failed:" + Label + " asks for authentication (Basic realm=\"corp\"), and --proxy-auth allows none of these"};
    // The realm is the proxy's text and ends up in a terminal: ESC must come out as \x1b and the
    // quote as \x22, so that it can neither clear the screen nor appear to end the quoted realm.
    QTest::newRow("hostile realm shown safely")
        << noKerberos << false
        << QList<QByteArray>{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"a\x1b[2J\\\"b\"\r\n\r\n"}
        << QStringList{"failed:" + Label
                       + " asks for authentication (Basic realm=\"a\\x1b[2J\\x22b\"): give --proxy-auth-file FILE,"
                         " user:password@ in https_proxy, or a Kerberos ticket (kinit)"};
}

// Runs one row: feeds the chunks in order and compares everything recorded. No socket is involved,
// so after a "reconnect" the next chunk simply stands for the answer on the new connection.
void tst_AuthHandshake::script()
{
    QFETCH(int, schemes);
    QFETCH(bool, password);
    QFETCH(QList<QByteArray>, proxy);
    QFETCH(QStringList, expected);
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("127.0.0.1"), Label,
                              settings(schemes, password));
    // Replaces GSSAPI, so that a row's result cannot depend on a ticket of whoever runs the tests.
    h.setNegotiateTokenMaker([](const QByteArray &) { return NegotiateAuth::Result{{}, QStringLiteral("no ticket")}; });
    Recorder r(h);
    // The first request is a return value and not a signal, so it is missing from the recorded
    // lines of every test.
    QCOMPARE(h.firstRequest(), First);
    for (const QByteArray &chunk : proxy) {
        if (chunk == End)
            h.takeProxyEnd();
        else
            h.takeProxyData(chunk);
    }
    QCOMPARE(r.lines, expected);
    QVERIFY(h.legs() <= AuthenticatingHandshake::MaxLegs);
    // Nothing more comes after the decision.
    h.takeProxyData(Ok);
    // Data and an end after the decision must both be ignored. A second established or failed
    // would show up as an extra line in the comparison below.
    h.takeProxyEnd();
    QCOMPARE(r.lines, expected);
    for (const QByteArray &line : r.raw) {
        // Requests carry the credentials by design; the check is for what is shown or handed on.
        if (line.startsWith("CONNECT"))
            continue;
        // mid(6) cuts off "Basic " and leaves the Base64 text, so the password is looked for both
        // as typed and as encoded.
        QVERIFY2(!line.contains(Password) && !line.contains(Basic.mid(6)) && !line.contains("Proxy-Authorization"),
                 line.constData());
    }
}

// The token comes from a worker thread: nothing is sent from inside
// takeProxyData, the loop keeps running, and the leg follows when it is ready.
void tst_AuthHandshake::negotiateTokenIsMadeOffTheLoop()
{
    // A password is set as well, so the test also shows that Negotiate goes before Basic when both
    // are offered.
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("proxy.corp"), Label,
                              settings(ProxyAuthSettings::AllSchemes, true));
    QByteArray service;
    QSemaphore go;
    // Runs on the worker thread and waits there for the semaphore, which gives the test control
    // over when the token is ready.
    h.setNegotiateTokenMaker([&](const QByteArray &s) {
        service = s;
        // Bounded, so that a failing test cannot leave the worker waiting forever.
        go.tryAcquire(1, 20000);
        return NegotiateAuth::Result{"tok", {}};
    });
    Recorder r(h);
    h.firstRequest();
    h.takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
    // A token made inside takeProxyData() would have held this thread until the semaphore timed
    // out and then sent the leg, leaving a line here.
    QVERIFY(r.lines.isEmpty());
    // The loop turns while the worker is held.
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(1);
    // Three timer ticks prove that the event loop runs while the worker is still blocked.
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 5000);
    QVERIFY(r.lines.isEmpty());
    go.release();
    QTRY_COMPARE_WITH_TIMEOUT(r.lines.size(), 1, 5000);
    // Compared after the leg has gone out, when the worker is done writing it. The service is
    // named for the proxy's host, not for the destination example.org.
    QCOMPARE(service, QByteArray("HTTP@proxy.corp"));
    // "dG9r" is "tok" in Base64. The body was empty and complete, so the leg stays on the same
    // connection although the token took a while.
    QCOMPARE(r.lines.first(), "send:" + QString::fromLatin1(Head + "Negotiate dG9r\r\n\r\n"));
    // A 407 after the token is a refusal. There is no user name to quote, so the message speaks of
    // the ticket.
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n\r\n");
    QCOMPARE(r.lines.last(), "failed:" + Label + " refused the Kerberos ticket (Negotiate)");
}

void tst_AuthHandshake::negotiateFallsBackToPassword()
{
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("proxy.corp"), Label,
                              settings(ProxyAuthSettings::AllSchemes, true));
    // An empty token together with a text means failure. The text is not shown here, because
    // another offered scheme can still be used.
    h.setNegotiateTokenMaker([](const QByteArray &) { return NegotiateAuth::Result{{}, QStringLiteral("no ticket")}; });
    Recorder r(h);
    h.firstRequest();
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
    // The result comes back through the event loop even when the maker fails at once, so the test
    // has to wait where script() compares directly.
    QTRY_COMPARE_WITH_TIMEOUT(r.lines.size(), 1, 5000);
    QCOMPARE(r.lines.first(), "send:" + QString::fromLatin1(Head + Basic + "\r\n\r\n"));
}

// Real GSSAPI without a ticket: a private, empty credential cache and
// configuration. The message is GSSAPI's own, and it comes through the loop.
void tst_AuthHandshake::negotiateWithoutTicketGivesGssapiText()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile config(dir.filePath(QStringLiteral("krb5.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.close();
    // Set before the handshake exists, so that GSSAPI finds the empty configuration and not the
    // machine's own.
    qputenv("KRB5_CONFIG", QFile::encodeName(config.fileName()));
    // The cache file is named but not created, which is what having no ticket looks like to
    // Kerberos.
    qputenv("KRB5CCNAME", "FILE:" + QFile::encodeName(dir.filePath(QStringLiteral("ccache"))));
    // No password is given, so there is nothing to fall back to and the Kerberos error becomes the
    // final message.
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("localhost"), Label,
                              settings(ProxyAuthSettings::AllSchemes, false));
    Recorder r(h);
    h.firstRequest();
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
    QVERIFY(r.lines.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(r.lines.size(), 1, 20000);
    const QString line = r.lines.first();
    QVERIFY2(line.startsWith("failed:" + Label + " asks for Kerberos (Negotiate), and it cannot begin: Negotiate (GSSAPI"),
             qPrintable(line));
    // MIT Kerberos' own words, naming the cache it looked in.
    QVERIFY2(line.contains(QStringLiteral("No Kerberos credentials available (default cache: FILE:")), qPrintable(line));
    // And what to do about it.
    QVERIFY2(line.endsWith(QStringLiteral("; run kinit to get a ticket")), qPrintable(line));
    // The environment belongs to the whole process, and further tests run in it after this one.
    qunsetenv("KRB5_CONFIG");
    qunsetenv("KRB5CCNAME");
}

void tst_AuthHandshake::idnaAndIpv6Authority()
{
    // An IPv6 address keeps its brackets, which separate it from the port; a name outside ASCII
    // goes out in its xn-- form, since a request line must be ASCII.
    for (const auto &[host, authority] :
         {std::pair{QStringLiteral("[::1]"), QByteArray("[::1]:22")},
          std::pair{QString::fromUtf8("例え.jp"), QByteArray("xn--r8jz45g.jp:22")}}) {
        AuthenticatingHandshake h(host, QStringLiteral("22"), QStringLiteral("127.0.0.1"), Label,
                                  settings(ProxyAuthSettings::Basic, true));
        Recorder r(h);
        QCOMPARE(h.firstRequest(), "CONNECT " + authority + " HTTP/1.0\r\n\r\n");
        h.takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
        // The later leg names the destination twice, in the request line and in Host, and both
        // must be in the converted form. value(0) gives an empty array when nothing was sent, so
        // that case fails as a plain mismatch.
        QCOMPARE(r.raw.value(0), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority
                                     + "\r\nProxy-Authorization: " + Basic + "\r\n\r\n");
    }
}

// The name is the user's own, in UTF-8; a control character in it is not passed to the terminal.
void tst_AuthHandshake::refusedUserIsShownSafely()
{
    ProxyAuthSettings s = settings(ProxyAuthSettings::Basic, false);
    // The name has a two-byte UTF-8 letter, then ESC and BEL around a sequence that would set a
    // terminal's title.
    s.credentials = ProxyCredentials("J\xc3\xb6rg\x1b]0;x\x07", Password);
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("127.0.0.1"), Label, s);
    Recorder r(h);
    h.firstRequest();
    h.takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
    h.takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "\r\n");
    // ESC and BEL each become "?", while the letter outside ASCII stays readable: only control
    // characters are replaced.
    QCOMPARE(r.lines.last(), "failed:" + Label + QString::fromUtf8(" refused the credentials of \"J\u00f6rg?]0;x?\" (Basic)"));
}

// The source is told the proxy, realm and scheme; nothing goes out while it
// is asked (the time is the person's, said by waitingForPerson); the proxy
// closing meanwhile moves the leg to a new connection; a refusal asks once
// more, saying so, with the user; an acceptance is told.
void tst_AuthHandshake::personAnswersLater()
{
    PersonSource *person = nullptr;
    auto h = personHandshake(&person);
    Recorder r(*h);
    // Collects the argument of waitingForPerson in order: true when the question opens, false when
    // it is answered.
    QList<bool> waiting;
    connect(h.get(), &ProxyHandshake::waitingForPerson, this, [&](bool w) { waiting << w; });
    QCOMPARE(h->firstRequest(), First);
    h->takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
    QCOMPARE(person->asked.size(), 1);
    const CredentialRequest first = person->asked.first();
    QCOMPARE(first.proxyAuthority(), QStringLiteral("proxy.corp:3128"));
    QCOMPARE(first.realm, QByteArray("corp"));
    QCOMPARE(first.scheme, AuthScheme::Basic);
    QVERIFY(!first.refused);
    QCOMPARE(waiting, QList<bool>{true});
    QVERIFY(r.lines.isEmpty());
    // The proxy gives up while the person is still typing. This is no failure: the handshake notes
    // that the connection is gone and stays silent until the answer comes.
    h->takeProxyEnd();
    QVERIFY(r.lines.isEmpty());
    person->give("alice", Password);
    QCOMPARE(waiting, (QList<bool>{true, false}));
    // "reconnect" and not "send", because of the end above. The second answer below meets an open
    // connection and goes out as "send".
    QCOMPARE(r.lines, QStringList{"reconnect:" + QString::fromLatin1(Head + Basic + "\r\n\r\n")});
    h->takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
    QCOMPARE(person->asked.size(), 2);
    QVERIFY(person->asked.last().refused);
    // Carries the name over, so that a dialog can fill it in and ask for the password alone.
    QCOMPARE(person->asked.last().refusedUser, QByteArray("alice"));
    // The same password again is sent without objection; the handshake does not compare it with
    // the refused one.
    person->give("alice", "s3cr:et pw");
    QCOMPARE(r.lines.size(), 2);
    QVERIFY(r.lines.last().startsWith("send:"));
    h->takeProxyData(Ok);
    QCOMPARE(r.lines.last(), "established:" + QString::fromLatin1(Ok) + "|");
    // Told once, at the 200 and not for the refused try, so a source can keep a password knowing
    // that the proxy took it.
    QCOMPARE(person->acceptedCount, 1);
    // An answer after the decision changes nothing.
    person->give("mallory", "x");
    // The three lines are the reconnect, the send and the established.
    QCOMPARE(r.lines.size(), 3);
}

void tst_AuthHandshake::personCancels()
{
    PersonSource *person = nullptr;
    auto h = personHandshake(&person);
    Recorder r(*h);
    h->firstRequest();
    h->takeProxyData("HTTP/1.1 407 Auth\r\n" + BasicChallenge + "Content-Length: 0\r\n\r\n");
    person->cancel();
    // Says that no answer was given, which differs from a refusal by the proxy; no credentials
    // were sent at all.
    QCOMPARE(r.lines, QStringList{"failed:" + Label + " asks for authentication (Basic), and none was given"});
    // An answer after the cancel must not revive the handshake or put the password on the wire.
    person->give("alice", Password);
    QCOMPARE(r.lines.size(), 1);
    QCOMPARE(person->acceptedCount, 0);
}

// The client went away: the stage goes, and the dialog with it.
void tst_AuthHandshake::deletedWhileAskingWithdraws()
{
    PersonSource *person = nullptr;
    auto h = personHandshake(&person);
    h->firstRequest();
    h->takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    QCOMPARE(person->asked.size(), 1);
    QCOMPARE(person->asked.first().scheme, AuthScheme::Ntlm);
    // An NTLM challenge names no realm, so a source has to cope with an empty one.
    QVERIFY(person->asked.first().realm.isEmpty());
    int withdrawn = 0;
    // The person is destroyed together with the handshake, so its own counter cannot be read
    // afterwards; this one belongs to the test.
    person->withdrawnOutside = &withdrawn;
    h.reset();
    // Exactly one withdrawal, made while the source was still alive.
    QCOMPARE(withdrawn, 1);
}

// Both NTLM legs on the connection of the 407, the second the answer to the
// proxy's challenge: an NTLMv2 AUTHENTICATE message for CORP\alice.
void tst_AuthHandshake::ntlmLegsShareOneConnection()
{
    ProxyAuthSettings s;
    s.schemes = ProxyAuthSettings::Ntlm | ProxyAuthSettings::Basic;
    // The part before the backslash is the domain. The two are sent as separate fields, which the
    // checks on the last message look for.
    s.credentials = ProxyCredentials("CORP\\alice", Password);
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("127.0.0.1"), Label, s);
    Recorder r(h);
    h.firstRequest();
    // NTLM is chosen over Basic. The three body bytes must be read away first, since the next leg
    // has to use this same connection.
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n" + BasicChallenge + "Content-Length: 3\r\n\r\nabc");
    QCOMPARE(r.lines.size(), 1);
    QCOMPARE(r.raw.first(), Head + "NTLM " + NtlmAuth::negotiateMessage().toBase64() + "\r\n\r\n");
    QVERIFY(r.lines.first().startsWith("send:"));
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + ntlmChallenge().toBase64()
                    + "\r\nContent-Length: 0\r\n\r\n");
    QCOMPARE(r.lines.size(), 2);
    QVERIFY(r.lines.last().startsWith("send:" + QString::fromLatin1(Head) + "NTLM "));
    const QByteArray leg = r.raw.last();
    // Skips the five characters of "NTLM ", so that the Base64 text up to the line's end is what
    // gets decoded.
    const qsizetype at = leg.indexOf("NTLM ") + 5;
    const QByteArray message = QByteArray::fromBase64(leg.mid(at, leg.indexOf("\r\n", at) - at));
    // The length is given because the text holds zero bytes, where a plain literal would end:
    // eight bytes of signature, then the message type 3 in little-endian order.
    QVERIFY(message.startsWith(QByteArray("NTLMSSP\0\x03\0\0\0", 12)));
    // NT response longer than NTLMv1's 24 bytes; the names in UTF-16LE.
    QVERIFY(qFromLittleEndian<quint16>(message.constData() + 20) > 24);
    QVERIFY(message.contains(QByteArray::fromHex("43004f0052005000")));      // "CORP"
    QVERIFY(message.contains(QByteArray::fromHex("61006c00690063006500"))); // "alice"
    // Each 407 carried a complete body, so both legs went out as "send"; the 200 then ends the
    // exchange as with the other schemes.
    h.takeProxyData(Ok);
    QCOMPARE(r.lines.last(), "established:" + QString::fromLatin1(Ok) + "|");
}

// Three ways in which the connection cannot carry the next leg: the proxy announces the close,
// closes in the middle of the body, or leaves the body's end unknown. With Basic or Digest each
// would just mean a new connection.
void tst_AuthHandshake::ntlmConnectionClosedBetweenLegs_data()
{
    QTest::addColumn<QList<QByteArray>>("challengeAnswer");
    // Left without the empty line that ends the header, so each row can add its own framing.
    const QByteArray challenge = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + ntlmChallenge().toBase64() + "\r\n";
    QTest::newRow("Connection: close") << QList<QByteArray>{challenge + "Connection: close\r\nContent-Length: 0\r\n\r\n"};
    QTest::newRow("closed while its body is read")
        << QList<QByteArray>{challenge + "Content-Length: 10\r\n\r\nabc", End};
    QTest::newRow("no body framing") << QList<QByteArray>{challenge + "\r\n<html>"};
}

// NTLM authenticates the connection: a proxy that does not keep it between
// the legs is told, once, not answered on a new connection.
void tst_AuthHandshake::ntlmConnectionClosedBetweenLegs()
{
    QFETCH(QList<QByteArray>, challengeAnswer);
    ProxyAuthSettings s;
    // NTLM alone is allowed, so no other scheme can hide the failure.
    s.schemes = ProxyAuthSettings::Ntlm;
    s.credentials = ProxyCredentials("CORP\\alice", Password);
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("127.0.0.1"), Label, s);
    Recorder r(h);
    h.firstRequest();
    h.takeProxyData("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    for (const QByteArray &chunk : challengeAnswer) {
        if (chunk == End)
            h.takeProxyEnd();
        else
            h.takeProxyData(chunk);
    }
    // The first line is the negotiate message, sent while the connection was still good; the
    // second is the failure. A third would mean an answer on a new connection or the failure told
    // twice.
    QCOMPARE(r.lines.size(), 2);
    QCOMPARE(r.lines.last(), "failed:" + Label + " closed the connection between the legs of NTLM, which must share one"
                                                 " connection (the proxy, or something between, does not keep it open)");
    // A 200 that still arrives must not turn the failure into an established tunnel.
    h.takeProxyData(Ok);
    QCOMPARE(r.lines.size(), 2);
}

// Starts a QCoreApplication and no GUI: the timer and the worker's results need an event loop, but
// no display is needed.
QTEST_GUILESS_MAIN(tst_AuthHandshake)
#include "tst_authhandshake.moc"
