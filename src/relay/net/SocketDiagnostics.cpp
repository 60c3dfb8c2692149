#include "SocketDiagnostics.h"

#include "UniqueDescriptor.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What socket diagnostics call TCP_TIME_WAIT: a closed end that the kernel
// keeps without its owner (it reports uid 0 for it).
constexpr unsigned TimeWaitState = 6;
// One inet_diag_msg and its header fit many times over.
constexpr size_t ReplyBufferSize = 8192;
// Replies to earlier questions passed over on a kept socket before giving up.
constexpr int StaleReplies = 4;

ClientOwner::Answer missing(const QString &reason)
{
    ClientOwner::Answer a;
    a.reason = reason;
    return a;
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

int openDiagnosticsSocket()
{
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

QString unavailableText(int err)
{
    return QStringLiteral("socket diagnostics are not available (%1)").arg(errnoText(err));
}

// One question on the netlink socket nl, numbered seq.
ClientOwner::Answer askOn(int nl, quint32 seq, const ClientTuple &tuple)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    inet_diag_req_v2 &r = message.request;
    r.sdiag_family = static_cast<__u8>(tuple.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0U;
    // The socket whose own end is the client's address: source is the client.
    r.id.idiag_sport = htons(tuple.client.port);
    r.id.idiag_dport = htons(tuple.server.port);
    std::memcpy(r.id.idiag_src, tuple.client.address.data(), sizeof r.id.idiag_src);
    std::memcpy(r.id.idiag_dst, tuple.server.address.data(), sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof message))
        return missing(QStringLiteral("socket diagnostics refused the request (%1)").arg(errnoText(errno)));

    // The kernel has answered by the time sendto returns: no waiting here.
    // Each reply is one datagram; one to an earlier question, left unread on
    // a kept socket, comes first and is passed over.
    alignas(nlmsghdr) std::array<char, ReplyBufferSize> buffer;
    ssize_t size = -1;
    for (int datagram = 0; datagram < StaleReplies + 1; ++datagram) {
        size = ::recv(nl, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (size < 0)
            return missing(QStringLiteral("socket diagnostics gave no answer (%1)").arg(errnoText(errno)));
        const auto *first = reinterpret_cast<const nlmsghdr *>(buffer.data());
        if (NLMSG_OK(first, static_cast<int>(size)) && first->nlmsg_seq == seq)
            break;
        size = 0;
    }

    int remaining = static_cast<int>(size);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof *err))
                break;
            // No such socket, but also what a kernel without TCP's diagnostics
            // module says: the caller's /proc/net fallback tells the two apart.
            if (err->error == -ENOENT)
                return missing(QStringLiteral("socket diagnostics know no socket at %1 connected to %2")
                                   .arg(ClientTuple::endText(tuple.family, tuple.client), ClientTuple::endText(tuple.family, tuple.server)));
            return missing(QStringLiteral("socket diagnostics failed (%1)").arg(errnoText(-err->error)));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The kernel looked the socket up by this tuple; still, only an exact match counts.
        ClientTuple::End local;
        ClientTuple::End remote;
        std::memcpy(local.address.data(), m->id.idiag_src, sizeof m->id.idiag_src);
        std::memcpy(remote.address.data(), m->id.idiag_dst, sizeof m->id.idiag_dst);
        local.port = ntohs(m->id.idiag_sport);
        remote.port = ntohs(m->id.idiag_dport);
        if (m->idiag_family != tuple.family || !ClientTuple::sameEnd(local, tuple.client, tuple.family)
            || !ClientTuple::sameEnd(remote, tuple.server, tuple.family))
            continue;
        if (m->idiag_state == TimeWaitState)
            return missing(QStringLiteral("the client's end %1 is already closed").arg(ClientTuple::endText(tuple.family, tuple.client)));
        ClientOwner::Answer a;
        a.uid = m->idiag_uid;
        a.source = ClientOwner::Source::SocketDiagnostics;
        return a;
    }
    return missing(QStringLiteral("socket diagnostics gave an answer without the client's socket"));
}

} // namespace

SocketDiagnostics::SocketDiagnostics()
{
    open();
}

SocketDiagnostics::~SocketDiagnostics()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SocketDiagnostics::open()
{
    m_fd = openDiagnosticsSocket();
    m_error = m_fd < 0 ? errno : 0;
    return m_fd >= 0;
}

ClientOwner::Answer SocketDiagnostics::ask(const ClientTuple &tuple)
{
    if (m_fd < 0 && !open())
        return missing(unavailableText(m_error));
    return askOn(m_fd, ++m_seq, tuple);
}

ClientOwner::Answer SocketDiagnostics::askOnce(const ClientTuple &tuple)
{
    const UniqueDescriptor nl(openDiagnosticsSocket());
    if (nl.get() < 0)
        return missing(unavailableText(errno));
    return askOn(nl.get(), 1, tuple);
}
