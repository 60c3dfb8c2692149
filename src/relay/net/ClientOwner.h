#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

class SocketDiagnostics;

// Who is on the other end of an accepted loopback TCP connection: the uid
// that owns the client's socket, as `ss -e` shows it. On a shared machine
// every local user can connect to a 127.0.0.1 port, and through a listener
// use this user's proxy, and the credentials it is given for it; the
// listener asks this class before it serves a client.
//
// The owner is found by Linux's socket diagnostics: one NETLINK_SOCK_DIAG
// request (inet_diag_req_v2) for the exact four-tuple of the client's end,
// that is, local and remote swapped relative to the accepted socket, and
// idiag_uid of the reply. The kernel answers inside the send call, so the
// reply is read without waiting: one round trip, no blocking. Where socket
// diagnostics are missing or fail, the uid column of /proc/net/tcp (or
// tcp6) is read instead. An owner that neither finds is reported as missing,
// with the reason.
//
// The client's socket may be an IPv6 one although the listener took it as
// IPv4: a dual-stack runtime reaches 127.0.0.1 from an IPv6 socket connected
// to ::ffff:127.0.0.1, and the kernel lists that socket among the IPv6 ones.
// So an IPv4 client not found as IPv4 is looked for again, both addresses
// mapped into IPv6, by either lookup.
//
// How a listener uses it, per accepted client, on the event loop:
//
//     const ClientOwner::Answer owner = m_owner.ownerOf(acceptedFd);
//     if (!owner.isThisProcessUser()) {
//         // Reset at once (SO_LINGER 0, then close): no greeting, nothing
//         // to the proxy, no traffic log entry, and the one-client slot
//         // stays free for the next client.
//         // Say why once (owner.uid ? "another user" : owner.reason), not
//         // once per attempt: a flag of the listener's remembers it was said.
//     }
//
// A client whose owner cannot be found is refused like another user's
// (nothing proves it is this user's); only an explicit switch of the
// command lets another uid's clients in. TIME_WAIT sockets have no owner
// (the kernel reports uid 0 for them), so they never count as found.
class ClientOwner {
public:
    // The two ends of a TCP connection as the accepting side sees them:
    // local is the listener's address and port, remote the client's.
    // AF_INET or AF_INET6; an IPv4 address mapped into IPv6 is looked up as IPv4.
    struct Endpoints {
        sockaddr_storage local{};
        sockaddr_storage remote{};
    };

    enum class Source {
        None,               // no owner was found
        SocketDiagnostics,  // NETLINK_SOCK_DIAG answered
        ProcNet,            // /proc/net/tcp or tcp6 answered
    };

    struct Answer {
        // The client's owner, if it was found.
        std::optional<uid_t> uid;
        Source source = Source::None;
        // Without an owner: why none was found, one line, for a message.
        // With one found through /proc: why socket diagnostics were not used.
        QString reason;

        // The policy: same user as this process (its effective uid, the
        // owner of the sockets it makes). A missing owner is not.
        bool isThisProcessUser() const;
        bool isUser(uid_t user) const { return uid && *uid == user; }
    };

    // The socket diagnostics step: the owner of the client's end, or an
    // Answer without uid and with the reason. Replaceable for tests.
    using DiagnosticsQuery = std::function<Answer(const Endpoints &)>;

    // Socket diagnostics first, /proc/net as the fallback.
    ClientOwner();
    // diagnostics empty: /proc/net only. procNetDirectory: where tcp and
    // tcp6 are read (an empty text: no fallback).
    ClientOwner(DiagnosticsQuery diagnostics, QString procNetDirectory);

    // The default query opens a netlink socket for each question. This keeps
    // one open from now on, for this object and its copies: a listener calls
    // it when it begins to listen, so that each question is one round trip on
    // a socket that is there, and needs no new descriptor (the client just
    // accepted may have taken the last one the process may have). A query
    // made replaceable for tests is left as it is.
    void keepDiagnosticsOpen();

    // The owner of the client's end of the accepted socket fd.
    [[nodiscard]] Answer ownerOf(int acceptedFd) const;
    [[nodiscard]] Answer ownerOf(const Endpoints &endpoints) const;

    // fd's own (local) and peer (remote) address; nullopt with the reason in
    // *why when fd is not a connected IPv4/IPv6 socket.
    static std::optional<Endpoints> endpointsOf(int fd, QString *why);

    // The real NETLINK_SOCK_DIAG query (the default DiagnosticsQuery).
    static Answer askSocketDiagnostics(const Endpoints &endpoints);
    // The /proc/net/tcp and tcp6 lookup in directory (normally /proc/net).
    static Answer readProcNet(const Endpoints &endpoints, const QString &directory);

    static QString defaultProcNetDirectory() { return QStringLiteral("/proc/net"); }

private:
    DiagnosticsQuery m_diagnostics;
    QString m_procNetDirectory;
    bool m_defaultQuery = false;
    // The default query's socket, once kept; shared by copies.
    std::shared_ptr<SocketDiagnostics> m_keptSocket;
};
