#include "CommandHandshake.h"

#include "FixedCredentialSource.h"

CommandHandshake::CommandHandshake(const RelayOptions &options, const ProxyEndpoint &proxy,
                                   ProxyCredentials credentials, QObject *parent)
    : AuthenticatingHandshake(
          [destination = options.destination, proxy] {
              return Target{destination.authorityHost(), destination.portText(), proxy.host, proxy.port.toUShort()};
          },
          options.proxyLabel(), options.proxyAuth.schemes,
          std::make_unique<FixedCredentialSource>(std::move(credentials)), parent)
{
}
