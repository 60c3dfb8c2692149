#include "ClientOwner.h"

#include "ClientTuple.h"
#include "ProcNetTable.h"
#include "SocketDiagnostics.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

ClientOwner::Answer missing(const QString &reason)
{
    ClientOwner::Answer a;
    a.reason = reason;
    return a;
}

// Asks lookup for tuple's client and, when an IPv4 client is not found so,
// again for it as an IPv6 socket sees it. Without an owner, the reason says
// what both found.
template<typename Lookup>
ClientOwner::Answer inEitherForm(const ClientTuple &tuple, Lookup lookup)
{
    ClientOwner::Answer a = lookup(tuple);
    if (a.uid)
        return a;
    const std::optional<ClientTuple> mapped = tuple.mappedIntoIpv6();
    if (!mapped)
        return a;
    ClientOwner::Answer b = lookup(*mapped);
    if (b.uid)
        return b;
    return missing(a.reason + QStringLiteral("; as IPv6: ") + b.reason);
}

std::optional<ClientTuple> tupleOf(const ClientOwner::Endpoints &e, QString *why)
{
    return ClientTuple::of(e.local, e.remote, why);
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
        *why = QStringLiteral("the client's address is unknown (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    if ((e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6) || e.remote.ss_family != e.local.ss_family) {
        *why = QStringLiteral("the connection is not TCP over IPv4 or IPv6");
        return std::nullopt;
    }
    return e;
}

void ClientOwner::keepDiagnosticsOpen()
{
    // Only the default query is replaced; once is enough.
    if (!m_defaultQuery || m_keptSocket)
        return;
    m_keptSocket = std::make_shared<SocketDiagnostics>();
    m_diagnostics = [kept = m_keptSocket](const Endpoints &endpoints) {
        QString why;
        const std::optional<ClientTuple> t = tupleOf(endpoints, &why);
        if (!t)
            return missing(why);
        return inEitherForm(*t, [&kept](const ClientTuple &tuple) { return kept->ask(tuple); });
    };
}

ClientOwner::Answer ClientOwner::askSocketDiagnostics(const Endpoints &endpoints)
{
    QString why;
    const std::optional<ClientTuple> t = tupleOf(endpoints, &why);
    if (!t)
        return missing(why);
    return inEitherForm(*t, &SocketDiagnostics::askOnce);
}

ClientOwner::Answer ClientOwner::readProcNet(const Endpoints &endpoints, const QString &directory)
{
    QString why;
    const std::optional<ClientTuple> t = tupleOf(endpoints, &why);
    if (!t)
        return missing(why);
    return inEitherForm(*t, [&directory](const ClientTuple &tuple) { return ProcNetTable::find(tuple, directory); });
}
