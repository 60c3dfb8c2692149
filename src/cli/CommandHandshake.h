#pragma once

#include "AuthenticatingHandshake.h"
#include "RelayOptions.h"
#include "TunnelPolicy.h"

// The command's proxy stage, for --stdio and --listen alike: the window's
// CONNECT request for the destination of the options first, and a 407
// answered with their credentials and schemes (see AuthenticatingHandshake).
// The Kerberos service is HTTP@ the proxy's host as given; messages name the
// proxy as the command's other messages do.
class CommandHandshake final : public AuthenticatingHandshake {
public:
    // proxy: as the tunnel fixed it. credentials: those of the run (the
    // options' own are wiped once a CredentialStore holds them).
    CommandHandshake(const RelayOptions &options, const ProxyEndpoint &proxy, ProxyCredentials credentials,
                     QObject *parent = nullptr);
};
