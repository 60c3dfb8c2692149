#pragma once

#include "AuthExchange.h"

// A scheme of one leg: Basic's user and password, or a Kerberos token made
// beforehand. Whatever the proxy says to it after that is a refusal.
class OneLegExchange final : public AuthExchange {
public:
    OneLegExchange(AuthScheme scheme, QByteArray authorization);
    ~OneLegExchange() override;

    AuthScheme scheme() const override { return m_scheme; }
    Step first() override;
    Step next(const QList<AuthChallenge> &challenges) override;

private:
    AuthScheme m_scheme;
    QByteArray m_authorization;
};
