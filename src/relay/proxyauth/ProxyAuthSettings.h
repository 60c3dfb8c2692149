#pragma once

#include "AuthScheme.h"
#include "ProxyCredentials.h"

#include <QString>

#include <optional>

// How the command may answer a proxy that asks who we are: which schemes it
// may use (bits of the scheme table), and the password for those that need
// one. Negotiate needs none: it uses the user's Kerberos ticket when there
// is one.
struct ProxyAuthSettings {
    static constexpr int Negotiate = AuthSchemes::bit(AuthScheme::Negotiate);
    static constexpr int Digest = AuthSchemes::bit(AuthScheme::Digest);
    static constexpr int Ntlm = AuthSchemes::bit(AuthScheme::Ntlm);
    static constexpr int Basic = AuthSchemes::bit(AuthScheme::Basic);
    static constexpr int AllSchemes = AuthSchemes::AllBits;

    int schemes = AllSchemes;
    ProxyCredentials credentials;

    bool allows(AuthScheme s) const { return (schemes & AuthSchemes::bit(s)) != 0; }
    bool hasPassword() const { return !credentials.user().isEmpty(); }

    // "negotiate,digest,ntlm,basic" in any order and case, any subset; "none"
    // for none. Empty with *why set for anything else.
    static std::optional<int> parseSchemes(const QString &list, QString *why);
};
