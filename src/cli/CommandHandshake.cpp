/*
 * Only passes the relevant parts of the options to the base class, adding no behaviour.
 */
#include "CommandHandshake.h"

CommandHandshake::CommandHandshake(const RelayOptions &options, QObject *parent)
    : AuthenticatingHandshake(options.destination.authorityHost(), options.destination.portText(),
                              options.proxy.host, options.proxyLabel(), options.proxyAuth, parent)
{
}
