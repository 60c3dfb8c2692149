#pragma once

#include "AuthExchange.h"
#include "ProxyCredentials.h"

// NTLM on one connection: the negotiate message, then the authenticate
// message for the proxy's challenge. Plain ("NTLM ...") or inside Negotiate
// ("Negotiate ..." with SPNEGO around the NTLM messages), for a proxy that
// offers Negotiate to a user without a Kerberos ticket.
class NtlmExchange final : public AuthExchange {
public:
    enum class Wrapping { Plain, Spnego };

    NtlmExchange(Wrapping wrapping, ProxyCredentials credentials);

    AuthScheme scheme() const override;
    bool bindsConnection() const override { return true; }
    Step first() override;
    Step next(const QList<AuthChallenge> &challenges) override;

private:
    Wrapping m_wrapping;
    ProxyCredentials m_credentials;
    bool m_challenged = false;
};
