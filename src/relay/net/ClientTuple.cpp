#include "ClientTuple.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

bool readEnd(const sockaddr_storage &s, int *family, ClientTuple::End *end)
{
    if (s.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(s);
        *family = AF_INET;
        std::memcpy(end->address.data(), &in.sin_addr, 4);
        end->port = ntohs(in.sin_port);
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(s);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            *family = AF_INET;
            std::memcpy(end->address.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            *family = AF_INET6;
            std::memcpy(end->address.data(), in6.sin6_addr.s6_addr, 16);
        }
        end->port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

ClientTuple::End mapped(const ClientTuple::End &v4)
{
    ClientTuple::End end;
    end.address[10] = 0xff;
    end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, v4.address.data(), 4);
    end.port = v4.port;
    return end;
}

} // namespace

std::optional<ClientTuple> ClientTuple::of(const sockaddr_storage &local, const sockaddr_storage &remote, QString *why)
{
    ClientTuple t;
    int serverFamily = AF_UNSPEC;
    if (!readEnd(remote, &t.family, &t.client) || !readEnd(local, &serverFamily, &t.server)) {
        *why = QStringLiteral("the connection is not TCP over IPv4 or IPv6");
        return std::nullopt;
    }
    if (serverFamily != t.family) {
        *why = QStringLiteral("the two ends have different address families");
        return std::nullopt;
    }
    return t;
}

std::optional<ClientTuple> ClientTuple::mappedIntoIpv6() const
{
    if (family != AF_INET)
        return std::nullopt;
    ClientTuple t;
    t.family = AF_INET6;
    t.client = mapped(client);
    t.server = mapped(server);
    return t;
}

bool ClientTuple::sameEnd(const End &a, const End &b, int family)
{
    const size_t size = family == AF_INET ? 4 : 16;
    return a.port == b.port && std::memcmp(a.address.data(), b.address.data(), size) == 0;
}

QString ClientTuple::endText(int family, const End &end)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, end.address.data(), text, sizeof text);
    return family == AF_INET6 ? QStringLiteral("[%1]:%2").arg(QLatin1String(text)).arg(end.port)
                              : QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(end.port);
}
