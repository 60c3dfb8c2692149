/*
 * Runs the NTLM handshake over one connection, bare or wrapped in SPNEGO. first() sends the
 * negotiate message; next() finds the proxy's challenge, unwraps it if needed, and answers with
 * the authenticate message. m_challenged marks that answer as given, so a further call is a
 * refusal.
 */
#include "NtlmExchange.h"

#include "NtlmAuth.h"
#include "SecretBytes.h"
#include "SpnegoToken.h"

NtlmExchange::NtlmExchange(Wrapping wrapping, ProxyCredentials credentials)
    : m_wrapping(wrapping), m_credentials(std::move(credentials))
{
}

AuthScheme NtlmExchange::scheme() const
{
    return m_wrapping == Wrapping::Plain ? AuthScheme::Ntlm : AuthScheme::Negotiate;
}

AuthExchange::Step NtlmExchange::first()
{
    const QByteArray negotiate = NtlmAuth::negotiateMessage();
    if (m_wrapping == Wrapping::Plain)
        return answer("NTLM " + negotiate.toBase64());
    return answer("Negotiate " + SpnegoToken::initWithNtlm(negotiate).toBase64());
}

AuthExchange::Step NtlmExchange::next(const QList<AuthChallenge> &challenges)
{
    // After the authenticate message, any 407 is the proxy's no.
    if (m_challenged)
        return refused();
    const QByteArrayView name = AuthSchemes::info(scheme()).headerName;
    const AuthChallenge *own = nullptr;
    for (const AuthChallenge &c : challenges) {
        // A challenge that names the scheme without a token is only an offer, so the search goes
        // on past it.
        if (c.isScheme(name) && !c.token68.isEmpty()) {
            own = &c;
            break;
        }
    }
    const QString schemeName = AuthSchemes::displayName(scheme());
    if (!own)
        return broken(QStringLiteral("answered the NTLM negotiate message without a challenge (%1 with a token)")
                          .arg(schemeName));
    // Decoding skips characters that are not Base64, so a damaged token shows up only in the
    // parsing below.
    QByteArray token = QByteArray::fromBase64(own->token68);
    if (m_wrapping == Wrapping::Spnego) {
        const std::optional<QByteArray> inner = SpnegoToken::innerToken(token);
        if (!inner || inner->isEmpty())
            return broken(QStringLiteral("answered Negotiate with a token that carries no NTLM challenge"));
        token = *inner;
    }
    QString why;
    const std::optional<NtlmAuth::Challenge> challenge = NtlmAuth::parseChallenge(token, &why);
    if (!challenge)
        return broken(QStringLiteral("sent an NTLM challenge that cannot be answered: ") + why);
    // From here on next() refuses before it reaches the credentials, which is why they can be
    // wiped after this one use.
    m_challenged = true;
    QByteArray message = NtlmAuth::authenticateMessage(*challenge, m_credentials);
    m_credentials.wipe();
    QByteArray value = m_wrapping == Wrapping::Plain ? "NTLM " + message.toBase64()
                                                     : "Negotiate " + SpnegoToken::response(message).toBase64();
    SecretBytes::wipe(message);
    return answer(std::move(value));
}
