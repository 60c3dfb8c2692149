#pragma once

#include "AuthChallenge.h"
#include "ProxyCredentials.h"

#include <QByteArray>
#include <QCryptographicHash>

// The Digest scheme (RFC 7616) for one challenge: MD5, MD5-sess, SHA-256 and
// SHA-256-sess, qop=auth, or the old form without qop (RFC 2069) for a proxy
// that offers none. For CONNECT the digest URI is the request target, the
// authority "host:port". Each authorization counts nc up for the nonce and
// takes a fresh client nonce.
class DigestAuth {
public:
    // Whether the challenge is one this class can answer: a nonce, a known
    // algorithm, and qop absent or offering "auth".
    static bool canAnswer(const AuthChallenge &challenge);
    // Of several Digest challenges the strongest answerable one wins.
    static int strength(const AuthChallenge &challenge);

    explicit DigestAuth(const AuthChallenge &challenge);

    // The Proxy-Authorization value. cnonce empty: a fresh random one.
    QByteArray authorization(const ProxyCredentials &credentials, const QByteArray &method, const QByteArray &uri,
                             QByteArray cnonce = {});
    // The algorithm's name as it goes in the answer.
    QByteArray algorithmName() const { return m_algorithmName; }

private:
    QByteArray hash(const QByteArray &text) const;

    QByteArray m_realm;
    QByteArray m_nonce;
    QByteArray m_opaque;
    QByteArray m_algorithmName;
    QCryptographicHash::Algorithm m_algorithm = QCryptographicHash::Md5;
    bool m_session = false;
    bool m_qopAuth = false;
    bool m_algorithmGiven = false;
    quint32 m_count = 0;
};
