#pragma once

#include <QString>

#include <array>
#include <optional>
#include <sys/socket.h>

// The two ends of an accepted TCP connection in the form both owner lookups
// (socket diagnostics, /proc/net) compare: each address as the kernel stores
// it (network order, IPv4 in the first four bytes), each port in host order.
// The client's end is the one whose owner is looked for.
struct ClientTuple {
    struct End {
        std::array<unsigned char, 16> address{};
        quint16 port = 0;
    };

    int family = AF_UNSPEC;
    End client;
    End server;

    // From the accepted socket's own (local) and peer (remote) address; an
    // IPv4 address mapped into IPv6 is taken as IPv4, the form the client's
    // socket has when it is an IPv4 one. Nullopt, with the reason in *why,
    // for anything but TCP over IPv4 or IPv6.
    static std::optional<ClientTuple> of(const sockaddr_storage &local, const sockaddr_storage &remote, QString *why);

    // An IPv4 tuple as an IPv6 socket sees it (both addresses as ::ffff:a.b.c.d):
    // the client's end when its socket is an IPv6 one connected to an IPv4
    // address, as dual-stack runtimes connect. Nullopt for an IPv6 tuple.
    std::optional<ClientTuple> mappedIntoIpv6() const;

    static bool sameEnd(const End &a, const End &b, int family);
    // "127.0.0.1:5000", "[::1]:5000"
    static QString endText(int family, const End &end);
};
