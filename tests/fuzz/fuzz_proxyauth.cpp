// libFuzzer entry point for what a proxy says when it asks who we are: the
// answer parser, the Proxy-Authenticate challenge parser, the 407 body
// reader and the handshake that answers the challenge, all fed the input as
// proxy bytes. Checked: no crash, no sanitizer report, the challenge bounds
// held, and nothing the handshake says holding the password.
//
// The input's first byte picks the chunk size the bytes arrive in (1 to 64),
// so that every line end and every field can fall across two chunks; a byte
// 0xff in the rest stands for the proxy's end of stream.

#include "AnswerBodyReader.h"
#include "AuthChallenge.h"
#include "AuthenticatingHandshake.h"
#include "DigestAuth.h"
#include "NtlmAuth.h"
#include "ProxyAnswer.h"
#include "SpnegoToken.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

const QByteArray Password = "fuzz-pass:word";

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_proxyauth: %s\n", what);
        std::abort();
    }
}

// The parsers alone, on the whole input as one answer.
void parsers(const QByteArray &bytes)
{
    // The whole input as a binary NTLM challenge and SPNEGO answer too.
    QString why;
    if (const auto challenge = NtlmAuth::parseChallenge(bytes, &why)) {
        check(challenge->serverChallenge.size() == 8, "an NTLM server challenge of another size");
        (void)NtlmAuth::authenticateMessage(*challenge, ProxyCredentials("u", Password));
    }
    (void)SpnegoToken::innerToken(bytes);
    ProxyAnswer answer;
    answer.feed(bytes);
    (void)answer.problem();
    (void)answer.problemAtEnd();
    if (answer.state() != ProxyAnswer::State::Refused && answer.state() != ProxyAnswer::State::Accepted) {
        // Still the challenge parser, on the raw bytes as one field.
        const QList<AuthChallenge> raw = AuthChallenge::parse({bytes});
        check(raw.size() <= AuthChallenge::MaxChallenges, "too many challenges");
        return;
    }
    const QList<AuthChallenge> challenges = AuthChallenge::parse(answer.fieldValues("Proxy-Authenticate"));
    check(challenges.size() <= AuthChallenge::MaxChallenges, "too many challenges");
    for (const AuthChallenge &c : challenges) {
        check(c.params.size() <= AuthChallenge::MaxParams, "too many parameters");
        const QByteArray described = c.describe();
        for (char ch : described)
            check(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f,
                  "a control byte in a description");
        if (DigestAuth::canAnswer(c)) {
            DigestAuth digest(c);
            (void)digest.authorization(ProxyCredentials("u", Password), "CONNECT", "h:1");
        }
    }
    (void)answer.keepsConnection();
    AnswerBodyReader body(answer.bodyEnd(), answer.contentLength());
    body.feed(answer.takeRest());
}

// The handshake, the input arriving in chunks.
void handshake(const QByteArray &bytes, qsizetype chunk)
{
    ProxyAuthSettings settings;
    // Negotiate would start a worker thread per run; its parsing is the same.
    settings.schemes = ProxyAuthSettings::Digest | ProxyAuthSettings::Ntlm | ProxyAuthSettings::Basic;
    settings.credentials = ProxyCredentials("alice", Password);
    AuthenticatingHandshake h(QStringLiteral("example.org"), QStringLiteral("22"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("proxy 127.0.0.1:3128"), settings);
    int decisions = 0;
    QObject::connect(&h, &ProxyHandshake::failed, &h, [&](const QString &message) {
        ++decisions;
        check(!message.contains(QString::fromLatin1(Password)), "the password in a message");
        check(!message.contains(QLatin1String("Proxy-Authorization")), "the authorization in a message");
    });
    QObject::connect(&h, &ProxyHandshake::established, &h, [&](const QByteArray &, const QByteArray &) { ++decisions; });
    QObject::connect(&h, &ProxyHandshake::sendRequest, &h, [&](const QByteArray &r) {
        check(decisions == 0, "a request after the decision");
        check(r.startsWith("CONNECT example.org:22 HTTP/1.1\r\n"), "a request of another form");
    });
    QObject::connect(&h, &ProxyHandshake::reconnectAndSend, &h, [&](const QByteArray &r) {
        check(decisions == 0, "a request after the decision");
        check(r.startsWith("CONNECT example.org:22 HTTP/1.1\r\n"), "a request of another form");
    });
    h.firstRequest();
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype end = bytes.indexOf('\xff', pos);
        const qsizetype stop = end >= 0 && end < pos + chunk ? end : qMin(bytes.size(), pos + chunk);
        if (stop > pos)
            h.takeProxyData(bytes.mid(pos, stop - pos));
        pos = stop;
        if (pos < bytes.size() && bytes.at(pos) == '\xff') {
            h.takeProxyEnd();
            ++pos;
        }
    }
    check(decisions <= 1, "more than one decision");
    check(h.legs() <= AuthenticatingHandshake::MaxLegs, "more legs than allowed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_proxyauth";
    static char *argv[] = {name, nullptr};
    qputenv("QT_NO_GLIB", "1");
    static QCoreApplication app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    parsers(bytes);
    handshake(bytes, chunk);
    return 0;
}
