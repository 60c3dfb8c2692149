#include "SocketError.h"

#include <cerrno>
#include <cstring>

SocketError SocketError::fromErrno(int err)
{
    switch (err) {
    case 0: return {};
    case EACCES:
    case EPERM: return {PermissionDenied, QStringLiteral("Permission denied")};
    case EINVAL: return {InvalidArgument, QStringLiteral("Invalid argument")};
    case EMFILE:
    case ENFILE: return {TooManyOpenFiles, QStringLiteral("Too many open files")};
    case EADDRINUSE: return {AddressInUse, QStringLiteral("Address already in use")};
    case EADDRNOTAVAIL: return {AddressNotAvailable, QStringLiteral("Address not available")};
    case ENETUNREACH:
    case ENETDOWN: return {NetworkUnreachable, QStringLiteral("Network is unreachable")};
    case ECONNABORTED: return {ConnectionAborted, QStringLiteral("Connection aborted")};
    case ECONNRESET:
    case EPIPE: return {ConnectionReset, QStringLiteral("Connection reset by peer")};
    case ETIMEDOUT: return {TimedOut, QStringLiteral("Connection timed out")};
    case ECONNREFUSED: return {ConnectionRefused, QStringLiteral("Connection refused")};
    case EHOSTUNREACH:
    case EHOSTDOWN: return {HostUnreachable, QStringLiteral("No route to host")};
    default:
        // Anything else keeps the system's own wording under a generic number.
        return {static_cast<qint16>(10000 + qBound(1, err, 999)), QString::fromLocal8Bit(std::strerror(err))};
    }
}
