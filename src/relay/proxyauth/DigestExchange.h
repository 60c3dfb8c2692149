#pragma once

#include "AuthExchange.h"
#include "DigestAuth.h"
#include "ProxyCredentials.h"

#include <optional>

// Digest: the answer to the strongest answerable challenge, and once more
// with the new nonce when the proxy says the last one went stale.
class DigestExchange final : public AuthExchange {
public:
    DigestExchange(const AuthChallenge &challenge, ProxyCredentials credentials, QByteArray authority);

    AuthScheme scheme() const override { return AuthScheme::Digest; }
    Step first() override;
    Step next(const QList<AuthChallenge> &challenges) override;

    // Of the challenges, the strongest Digest one this class can answer.
    static const AuthChallenge *strongest(const QList<AuthChallenge> &challenges);

private:
    std::optional<DigestAuth> m_digest;
    ProxyCredentials m_credentials;
    QByteArray m_authority;
    bool m_staleRetried = false;
};
