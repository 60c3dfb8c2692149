#pragma once

#include <QString>
#include <QtGlobal>

// A failed socket operation or connection, in the numbering users of Windows
// socket reports know (10061 refused, 10060 timed out, 10054 reset, 11001
// host not found), with a plain-English description. number 0 means success.
struct SocketError {
    qint16 number = 0;
    QString description;

    explicit operator bool() const { return number != 0; }

    static constexpr qint16 PermissionDenied = 10013;
    static constexpr qint16 InvalidArgument = 10022;
    static constexpr qint16 TooManyOpenFiles = 10024;
    static constexpr qint16 AddressInUse = 10048;
    static constexpr qint16 AddressNotAvailable = 10049;
    static constexpr qint16 NetworkUnreachable = 10051;
    static constexpr qint16 ConnectionAborted = 10053;
    static constexpr qint16 ConnectionReset = 10054;
    static constexpr qint16 TimedOut = 10060;
    static constexpr qint16 ConnectionRefused = 10061;
    static constexpr qint16 HostUnreachable = 10065;
    static constexpr qint16 HostNotFound = 11001;

    // Maps a POSIX errno value to its number and description.
    static SocketError fromErrno(int err);
    static SocketError make(qint16 number, const QString &description) { return {number, description}; }
    static SocketError hostNotFound() { return {HostNotFound, QStringLiteral("Host not found")}; }
};
