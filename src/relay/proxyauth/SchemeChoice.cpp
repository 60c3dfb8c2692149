#include "SchemeChoice.h"

#include "BasicAuth.h"
#include "DigestExchange.h"
#include "NtlmExchange.h"
#include "OneLegExchange.h"

#include <algorithm>

namespace {

bool allows(int schemes, AuthScheme s)
{
    return (schemes & AuthSchemes::bit(s)) != 0;
}

const AuthChallenge *offer(const QList<AuthChallenge> &challenges, AuthScheme s)
{
    if (s == AuthScheme::Digest)
        return DigestExchange::strongest(challenges);
    for (const AuthChallenge &c : challenges) {
        if (AuthSchemes::byHeaderName(c.scheme) == s)
            return &c;
    }
    return nullptr;
}

bool offersAny(const QList<AuthChallenge> &challenges, AuthScheme s)
{
    for (const AuthChallenge &c : challenges) {
        if (AuthSchemes::byHeaderName(c.scheme) == s)
            return true;
    }
    return false;
}

} // namespace

QList<SchemeChoice::Candidate> SchemeChoice::candidates(const QList<AuthChallenge> &offered, int schemes,
                                                       bool password)
{
    QList<AuthChallenge> challenges;
    for (const AuthChallenge &c : offered) {
        if (!c.holdsControl())
            challenges << c;
    }
    QList<Candidate> list;
    const AuthChallenge *negotiate = offer(challenges, AuthScheme::Negotiate);
    const bool negotiateAllowed = negotiate && allows(schemes, AuthScheme::Negotiate);
    if (negotiateAllowed)
        list << Candidate{AuthScheme::Negotiate, Candidate::Way::Ticket, *negotiate};
    if (!password)
        return list;
    bool others = false;
    for (const AuthSchemeInfo &row : AuthSchemes::Table) {
        if (!row.needsPassword)
            continue;
        others = others || offersAny(challenges, row.scheme);
        const AuthChallenge *c = offer(challenges, row.scheme);
        if (c && allows(schemes, row.scheme))
            list << Candidate{row.scheme, Candidate::Way::Password, *c};
    }
    if (negotiateAllowed && !others)
        list << Candidate{AuthScheme::Negotiate, Candidate::Way::Password, *negotiate};
    return list;
}

std::unique_ptr<AuthExchange> SchemeChoice::exchange(const Candidate &candidate, const ProxyCredentials &credentials,
                                                    const QByteArray &authority)
{
    switch (candidate.scheme) {
    case AuthScheme::Digest:
        return std::make_unique<DigestExchange>(candidate.challenge, credentials, authority);
    case AuthScheme::Ntlm:
        return std::make_unique<NtlmExchange>(NtlmExchange::Wrapping::Plain, credentials);
    case AuthScheme::Negotiate:
        return std::make_unique<NtlmExchange>(NtlmExchange::Wrapping::Spnego, credentials);
    case AuthScheme::Basic:
        break;
    }
    return std::make_unique<OneLegExchange>(AuthScheme::Basic, BasicAuth::authorization(credentials));
}

QString SchemeChoice::offered(const QList<AuthChallenge> &challenges)
{
    QByteArray text;
    for (const AuthChallenge &c : challenges)
        text += (text.isEmpty() ? "" : ", ") + c.describe();
    return QString::fromLatin1(text);
}

QString SchemeChoice::noneMessage(const Situation &s)
{
    const QString offeredText = offered(s.challenges);
    if (s.challenges.isEmpty())
        return QStringLiteral("%1 answered \"%2\" without naming a way to authenticate (no Proxy-Authenticate)")
            .arg(s.proxyLabel, QString::fromLatin1(s.statusLine));
    bool known = false;
    for (const AuthChallenge &c : s.challenges)
        known = known || AuthSchemes::byHeaderName(c.scheme).has_value();
    if (!known)
        return QStringLiteral("%1 asks for authentication in schemes that quorvel-relay does not speak (%2)")
            .arg(s.proxyLabel, offeredText);
    if (s.schemes == 0)
        return QStringLiteral("%1 asks for authentication (%2), and answering is turned off (--proxy-auth none)")
            .arg(s.proxyLabel, offeredText);
    QString message;
    const bool control = std::any_of(s.challenges.begin(), s.challenges.end(),
                                     [](const AuthChallenge &c) { return c.holdsControl(); });
    if (s.password && control)
        message = QStringLiteral("%1 asks for authentication (%2) with control characters in a challenge, which"
                                 " quorvel-relay does not answer")
                      .arg(s.proxyLabel, offeredText);
    else if (s.password && offersAny(s.challenges, AuthScheme::Digest))
        message = QStringLiteral("%1 asks for authentication (%2) in a form of Digest that quorvel-relay cannot answer")
                      .arg(s.proxyLabel, offeredText);
    else if (s.password)
        message = QStringLiteral("%1 asks for authentication (%2), and --proxy-auth allows none of these")
                      .arg(s.proxyLabel, offeredText);
    else
        message = QStringLiteral("%1 asks for authentication (%2): give --proxy-auth-file FILE, user:password@ in"
                                 " https_proxy, or a Kerberos ticket (kinit)")
                      .arg(s.proxyLabel, offeredText);
    if (!s.negotiateError.isEmpty())
        message += QStringLiteral("; ") + s.negotiateError;
    return message;
}
