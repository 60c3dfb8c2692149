#include "ClientOwner.h"

#include "UniqueDescriptor.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// What socket diagnostics and /proc/net call TCP_TIME_WAIT: a closed end
// that the kernel keeps without its owner.
constexpr unsigned TimeWaitState = 6;
// Readings of /proc/net/tcp before a client is taken as not there.
constexpr int ProcNetPasses = 3;
// One inet_diag_msg and its header fit many times over.
constexpr size_t ReplyBufferSize = 8192;
// Replies to earlier questions passed over on a kept socket before giving up.
constexpr int StaleReplies = 4;

// One end of the connection in the form both lookups compare: the address
// as the kernel stores it (network order, IPv4 in the first four bytes).
struct End {
    std::array<unsigned char, 16> address{};
    quint16 port = 0; // host order
};

struct Tuple {
    int family = AF_UNSPEC;
    End client;
    End server;
};

bool isMappedIpv4(const in6_addr &a)
{
    return IN6_IS_ADDR_V4MAPPED(&a);
}

// family, address and port of one sockaddr; an IPv4-mapped IPv6 address is
// turned into IPv4, the form the client's own socket has.
bool readEnd(const sockaddr_storage &s, int *family, End *end)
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
        if (isMappedIpv4(in6.sin6_addr)) {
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

std::optional<Tuple> tupleOf(const ClientOwner::Endpoints &e, QString *why)
{
    Tuple t;
    int serverFamily = AF_UNSPEC;
    if (!readEnd(e.remote, &t.family, &t.client) || !readEnd(e.local, &serverFamily, &t.server)) {
        *why = QStringLiteral("the connection is not TCP over IPv4 or IPv6");
        return std::nullopt;
    }
    if (serverFamily != t.family) {
        *why = QStringLiteral("the two ends have different address families");
        return std::nullopt;
    }
    return t;
}

QString endText(int family, const End &end)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, end.address.data(), text, sizeof text);
    return family == AF_INET6 ? QStringLiteral("[%1]:%2").arg(QLatin1String(text)).arg(end.port)
                              : QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(end.port);
}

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

// One line of /proc/net/tcp: "sl local rem st queues tr retrnsmt uid ...",
// addresses as hex words of the kernel's stored value, ports in hex.
struct ProcEntry {
    End local;
    End remote;
    unsigned state = 0;
    uid_t uid = 0;
};

bool parseHexAddress(QByteArrayView text, int family, End *end)
{
    const qsizetype colon = text.indexOf(':');
    const int words = family == AF_INET ? 1 : 4;
    if (colon != words * 8)
        return false;
    for (int i = 0; i < words; ++i) {
        bool ok = false;
        // The kernel prints each 32-bit word of the address as a number in
        // host order; writing it back as a number restores the stored bytes.
        const quint32 word = text.sliced(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(end->address.data() + i * 4, &word, 4);
    }
    bool ok = false;
    const uint port = text.sliced(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xffff)
        return false;
    end->port = static_cast<quint16>(port);
    return true;
}

std::optional<ProcEntry> parseProcLine(QByteArrayView line, int family)
{
    // Fields split at runs of spaces.
    std::array<QByteArrayView, 8> fields;
    size_t count = 0;
    qsizetype i = 0;
    while (count < fields.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
            ++i;
        fields[count++] = line.sliced(start, i - start);
    }
    if (count < fields.size())
        return std::nullopt;
    ProcEntry e;
    bool stateOk = false;
    bool uidOk = false;
    e.state = fields[3].toUInt(&stateOk, 16);
    e.uid = fields[7].toUInt(&uidOk, 10);
    if (!stateOk || !uidOk || !parseHexAddress(fields[1], family, &e.local)
        || !parseHexAddress(fields[2], family, &e.remote))
        return std::nullopt;
    return e;
}

bool sameEnd(const End &a, const End &b, int family)
{
    const size_t size = family == AF_INET ? 4 : 16;
    return a.port == b.port && std::memcmp(a.address.data(), b.address.data(), size) == 0;
}

// Looks for the client's end in one file: its local end is the client's
// address, its remote end the server's.
std::optional<ProcEntry> findInFile(const QString &path, int family, const Tuple &t, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString());
        return std::nullopt;
    }
    file.readLine(); // the column names
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const std::optional<ProcEntry> e = parseProcLine(line, family);
        if (e && sameEnd(e->local, t.client, family) && sameEnd(e->remote, t.server, family))
            return e;
    }
    *why = QStringLiteral("%1 has no entry for the client's end").arg(path);
    return std::nullopt;
}

} // namespace

bool ClientOwner::Answer::isThisProcessUser() const
{
    return isUser(::geteuid());
}

ClientOwner::ClientOwner() : ClientOwner(&ClientOwner::askSocketDiagnostics, defaultProcNetDirectory())
{
    m_defaultQuery = true;
}

ClientOwner::ClientOwner(DiagnosticsQuery diagnostics, QString procNetDirectory)
    : m_diagnostics(std::move(diagnostics)), m_procNetDirectory(std::move(procNetDirectory))
{
}

ClientOwner::Answer ClientOwner::ownerOf(int acceptedFd) const
{
    QString why;
    const std::optional<Endpoints> endpoints = endpointsOf(acceptedFd, &why);
    if (!endpoints)
        return missing(why);
    return ownerOf(*endpoints);
}

ClientOwner::Answer ClientOwner::ownerOf(const Endpoints &endpoints) const
{
    QString diagnosticsFailure = QStringLiteral("socket diagnostics are not used");
    if (m_diagnostics) {
        Answer a = m_diagnostics(endpoints);
        if (a.uid)
            return a;
        diagnosticsFailure = a.reason;
    }
    if (m_procNetDirectory.isEmpty())
        return missing(diagnosticsFailure);
    Answer a = readProcNet(endpoints, m_procNetDirectory);
    if (a.uid) {
        a.reason = diagnosticsFailure;
        return a;
    }
    return missing(diagnosticsFailure + QStringLiteral("; ") + a.reason);
}

std::optional<ClientOwner::Endpoints> ClientOwner::endpointsOf(int fd, QString *why)
{
    Endpoints e;
    socklen_t localSize = sizeof e.local;
    socklen_t remoteSize = sizeof e.remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&e.local), &localSize) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&e.remote), &remoteSize) != 0) {
        *why = QStringLiteral("the client's address is unknown (%1)").arg(errnoText(errno));
        return std::nullopt;
    }
    if ((e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6) || e.remote.ss_family != e.local.ss_family) {
        *why = QStringLiteral("the connection is not TCP over IPv4 or IPv6");
        return std::nullopt;
    }
    return e;
}

namespace {

int openDiagnosticsSocket()
{
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

QString unavailableText(int err)
{
    return QStringLiteral("socket diagnostics are not available (%1)").arg(errnoText(err));
}

// One question on the netlink socket nl, numbered seq: a reply to an earlier
// question that was left on a kept socket is passed over.
ClientOwner::Answer askOn(int nl, quint32 seq, const Tuple &tuple);

} // namespace

// The netlink socket that keepDiagnosticsOpen() keeps, and the number of the
// next question asked on it. One that could not be opened is tried again at
// the next question.
class ClientOwner::KeptSocket {
public:
    KeptSocket() { open(); }
    ~KeptSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    KeptSocket(const KeptSocket &) = delete;
    KeptSocket &operator=(const KeptSocket &) = delete;

    Answer ask(const Endpoints &endpoints)
    {
        QString why;
        const std::optional<Tuple> t = tupleOf(endpoints, &why);
        if (!t)
            return missing(why);
        if (m_fd < 0 && !open())
            return missing(unavailableText(m_error));
        return askOn(m_fd, ++m_seq, *t);
    }

private:
    bool open()
    {
        m_fd = openDiagnosticsSocket();
        m_error = m_fd < 0 ? errno : 0;
        return m_fd >= 0;
    }

    int m_fd = -1;
    int m_error = 0;
    quint32 m_seq = 0;
};

void ClientOwner::keepDiagnosticsOpen()
{
    // Only the default query is replaced; once is enough.
    if (!m_defaultQuery || m_keptSocket)
        return;
    m_keptSocket = std::make_shared<KeptSocket>();
    m_diagnostics = [kept = m_keptSocket](const Endpoints &endpoints) { return kept->ask(endpoints); };
}

ClientOwner::Answer ClientOwner::askSocketDiagnostics(const Endpoints &endpoints)
{
    QString why;
    const std::optional<Tuple> t = tupleOf(endpoints, &why);
    if (!t)
        return missing(why);
    const UniqueDescriptor nl(openDiagnosticsSocket());
    if (nl.get() < 0)
        return missing(unavailableText(errno));
    return askOn(nl.get(), 1, *t);
}

namespace {

ClientOwner::Answer askOn(int nl, quint32 seq, const Tuple &tuple)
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
                                   .arg(endText(tuple.family, tuple.client), endText(tuple.family, tuple.server)));
            return missing(QStringLiteral("socket diagnostics failed (%1)").arg(errnoText(-err->error)));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The kernel looked the socket up by this tuple; still, only an exact match counts.
        End local;
        End remote;
        std::memcpy(local.address.data(), m->id.idiag_src, sizeof m->id.idiag_src);
        std::memcpy(remote.address.data(), m->id.idiag_dst, sizeof m->id.idiag_dst);
        local.port = ntohs(m->id.idiag_sport);
        remote.port = ntohs(m->id.idiag_dport);
        if (m->idiag_family != tuple.family || !sameEnd(local, tuple.client, tuple.family)
            || !sameEnd(remote, tuple.server, tuple.family))
            continue;
        if (m->idiag_state == TimeWaitState)
            return missing(QStringLiteral("the client's end %1 is already closed").arg(endText(tuple.family, tuple.client)));
        ClientOwner::Answer a;
        a.uid = m->idiag_uid;
        a.source = ClientOwner::Source::SocketDiagnostics;
        return a;
    }
    return missing(QStringLiteral("socket diagnostics gave an answer without the client's socket"));
}

} // namespace

ClientOwner::Answer ClientOwner::readProcNet(const Endpoints &endpoints, const QString &directory)
{
    QString why;
    const std::optional<Tuple> t = tupleOf(endpoints, &why);
    if (!t)
        return missing(why);
    const QString path = directory + (t->family == AF_INET ? QStringLiteral("/tcp") : QStringLiteral("/tcp6"));
    // The kernel writes the table a page at a time and carries on from a
    // position in its hash table at the next read: sockets that come and go
    // meanwhile can make it skip a line. A miss is read again, a few times.
    std::optional<ProcEntry> e;
    for (int pass = 0; pass < ProcNetPasses && !e; ++pass)
        e = findInFile(path, t->family, *t, &why);
    if (!e)
        return missing(why);
    if (e->state == TimeWaitState)
        return missing(QStringLiteral("the client's end %1 is already closed").arg(endText(t->family, t->client)));
    Answer a;
    a.uid = e->uid;
    a.source = Source::ProcNet;
    return a;
}
