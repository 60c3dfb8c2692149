#pragma once

#include "ProxyCredentials.h"

#include <QString>

#include <optional>

// How the command may answer a proxy that asks who we are: which schemes it
// may use, and the password for those that need one. Negotiate needs none: it
// uses the user's Kerberos ticket when there is one.
struct ProxyAuthSettings {
    enum Scheme { Negotiate = 0x1, Digest = 0x2, Basic = 0x4 };
    static constexpr int AllSchemes = Negotiate | Digest | Basic;

    int schemes = AllSchemes;
    ProxyCredentials credentials;

    bool allows(Scheme s) const { return (schemes & s) != 0; }
    bool hasPassword() const { return !credentials.user().isEmpty(); }

    // "negotiate,digest,basic" in any order and case, any subset; "none" for
    // none. Empty with *why set for anything else.
    static std::optional<int> parseSchemes(const QString &list, QString *why);
};
