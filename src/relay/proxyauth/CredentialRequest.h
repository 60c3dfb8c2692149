#pragma once

#include "AuthScheme.h"

#include <QByteArray>
#include <QString>

// What a handshake tells its credential source when it needs a password:
// enough for a person to decide (which proxy, which realm, which scheme,
// whether the last answer was refused) and for a keeper to find what it has.
struct CredentialRequest {
    // The proxy as the tunnel's first proxy connection named it.
    QString proxyHost;
    quint16 proxyPort = 0;
    // The scheme the password is for. Negotiate here means NTLM inside
    // Negotiate, the answer when there is no Kerberos ticket.
    AuthScheme scheme = AuthScheme::Basic;
    // The proxy's own bytes, free of control characters (a challenge holding
    // any is refused before this is asked); empty when the scheme has none.
    // Show it as plain text only.
    QByteArray realm;
    // The proxy refused the credentials this source gave last for this
    // handshake; refusedUser is their user name, to offer again.
    bool refused = false;
    QByteArray refusedUser;

    // "host:port", an IPv6 literal in brackets: the key to keep credentials by.
    QString proxyAuthority() const;
};
