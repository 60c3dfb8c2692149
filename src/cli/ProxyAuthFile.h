#pragma once

#include "ProxyCredentials.h"

#include <QString>

#include <optional>

// The file behind --proxy-auth-file: one line "user:password", split at the
// first colon (the password may hold colons), a final LF or CR LF dropped.
// Treated the way ssh treats a private key: refused when it is not a regular
// file of this user, when group or others have any access to it, or when it
// is empty. Opened without following a symbolic link, and checked on the
// descriptor that is read, so nothing can be swapped in between.
class ProxyAuthFile {
public:
    static constexpr qint64 MaxSize = 4096;

    // Empty with *why set (a message naming the file) when the file will not do.
    static std::optional<ProxyCredentials> read(const QString &path, QString *why);
};
