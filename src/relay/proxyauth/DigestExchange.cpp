/*
 * Answers a Digest challenge for a CONNECT whose digest URI is the authority, and tries once more
 * if the nonce went stale. The retry puts the new challenge into m_digest and runs first() again
 * with the same credentials.
 */
#include "DigestExchange.h"

namespace {

bool isTrue(const QByteArray &value)
{
    return value.compare("true", Qt::CaseInsensitive) == 0;
}

} // namespace

DigestExchange::DigestExchange(const AuthChallenge &challenge, ProxyCredentials credentials, QByteArray authority)
    : m_digest(challenge), m_credentials(std::move(credentials)), m_authority(std::move(authority))
{
}

const AuthChallenge *DigestExchange::strongest(const QList<AuthChallenge> &challenges)
{
    // The result points into the caller's list and lives no longer than it; null means none can be
    // answered.
    const AuthChallenge *best = nullptr;
    for (const AuthChallenge &c : challenges) {
        // The strict comparison keeps the earlier of two equally strong challenges.
        if (DigestAuth::canAnswer(c) && (!best || DigestAuth::strength(c) > DigestAuth::strength(*best)))
            best = &c;
    }
    return best;
}

AuthExchange::Step DigestExchange::first()
{
    return answer(m_digest->authorization(m_credentials, "CONNECT", m_authority));
}

AuthExchange::Step DigestExchange::next(const QList<AuthChallenge> &challenges)
{
    if (m_staleRetried)
        return refused();
    QList<AuthChallenge> stale;
    for (const AuthChallenge &c : challenges) {
        // Without stale=true the proxy rejected the credentials themselves, so a new nonce would
        // not help.
        if (isTrue(c.param("stale")))
            stale << c;
    }
    const AuthChallenge *best = strongest(stale);
    if (!best)
        return refused();
    m_staleRetried = true;
    // A new object also starts the nonce count over, as a new nonce requires.
    m_digest.emplace(*best);
    return first();
}
