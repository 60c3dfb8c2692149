#pragma once

#include "ClientOwner.h"
#include "ClientTuple.h"

// The owner lookup where socket diagnostics are missing or fail: the uid
// column of /proc/net/tcp (IPv4 sockets) or tcp6 (IPv6 ones, IPv4 addresses
// mapped into IPv6 among them), found by the client's end of the tuple.
class ProcNetTable {
public:
    // In directory (normally /proc/net): tcp for an IPv4 tuple, tcp6 for an IPv6 one.
    static ClientOwner::Answer find(const ClientTuple &tuple, const QString &directory);
};
