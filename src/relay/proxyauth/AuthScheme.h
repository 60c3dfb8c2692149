#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <array>
#include <optional>

// The schemes a proxy may ask for, in the order they are picked when a proxy
// offers several (curl's: Kerberos first, then the challenge-response schemes
// that never send the password, Basic last).
enum class AuthScheme { Negotiate, Digest, Ntlm, Basic };

// One row of the scheme table: everything that differs between schemes and
// is not the exchange itself.
struct AuthSchemeInfo {
    AuthScheme scheme;
    // As the Proxy-Authenticate and Proxy-Authorization fields name it.
    QByteArrayView headerName;
    // As --proxy-auth names it.
    QLatin1StringView option;
    // Its bit in ProxyAuthSettings::schemes.
    int bit;
    // How well it protects a password on the way: a password given for one
    // scheme is never sent in a weaker one.
    int strength;
    // Negotiate uses the user's Kerberos ticket; the others need a password.
    bool needsPassword;
};

namespace AuthSchemes {

constexpr int bit(AuthScheme scheme)
{
    return 1 << int(scheme);
}

// Every scheme, in pick order (the enum's order).
inline constexpr std::array<AuthSchemeInfo, 4> Table{{
    {AuthScheme::Negotiate, "Negotiate", QLatin1StringView("negotiate"), bit(AuthScheme::Negotiate), 3, false},
    {AuthScheme::Digest, "Digest", QLatin1StringView("digest"), bit(AuthScheme::Digest), 2, true},
    {AuthScheme::Ntlm, "NTLM", QLatin1StringView("ntlm"), bit(AuthScheme::Ntlm), 1, true},
    {AuthScheme::Basic, "Basic", QLatin1StringView("basic"), bit(AuthScheme::Basic), 0, true},
}};
static_assert(Table[0].scheme == AuthScheme::Negotiate && Table[1].scheme == AuthScheme::Digest
                  && Table[2].scheme == AuthScheme::Ntlm && Table[3].scheme == AuthScheme::Basic,
              "info() indexes the table by the enum");
inline constexpr int AllBits = bit(AuthScheme::Negotiate) | bit(AuthScheme::Digest) | bit(AuthScheme::Ntlm)
                               | bit(AuthScheme::Basic);

constexpr const AuthSchemeInfo &info(AuthScheme scheme)
{
    return Table[std::size_t(scheme)];
}
// The scheme of a challenge's name, compared without case; none when unknown.
std::optional<AuthScheme> byHeaderName(QByteArrayView name);
// The scheme's name in messages and the dialog: "Basic", "NTLM", ...
QString displayName(AuthScheme scheme);
bool isWeaker(AuthScheme scheme, AuthScheme than);

} // namespace AuthSchemes
