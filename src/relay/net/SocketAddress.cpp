#include "SocketAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>

SocketAddress::Peer SocketAddress::peerOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return {};
    QHostAddress addr(reinterpret_cast<const sockaddr *>(&ss));
    if (addr.protocol() == QAbstractSocket::IPv6Protocol) {
        bool ok = false;
        const QHostAddress v4(addr.toIPv4Address(&ok));
        if (ok)
            addr = v4;
    }
    const in_port_t port = ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port
                                                    : reinterpret_cast<const sockaddr_in *>(&ss)->sin_port;
    return {addr.toString(), ntohs(port)};
}

socklen_t SocketAddress::toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *ss)
{
    *ss = {};
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *sa6 = reinterpret_cast<sockaddr_in6 *>(ss);
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&sa6->sin6_addr, a.c, sizeof a.c);
        sa6->sin6_scope_id = address.scopeId().toUInt();
        return sizeof *sa6;
    }
    auto *sa4 = reinterpret_cast<sockaddr_in *>(ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(port);
    sa4->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof *sa4;
}

void SocketAddress::setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
