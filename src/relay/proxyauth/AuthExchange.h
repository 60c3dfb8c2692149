#pragma once

#include "AuthChallenge.h"
#include "AuthScheme.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One scheme's answer to a proxy on one proxy connection: the first
// Proxy-Authorization value, then, each time the proxy answers 407 again,
// either the next value (NTLM's second leg, Digest's stale nonce) or the
// verdict that the proxy refused what was sent. The HTTP rounds around it
// (which connection, the body of the 407, the leg count) are the
// handshake's; the exchange only reads challenges and writes values.
class AuthExchange {
public:
    struct Step {
        enum class Kind { Answer, Refused, Broken };
        Kind kind = Kind::Refused;
        // With Answer: the Proxy-Authorization value (holds a secret).
        QByteArray authorization;
        // With Broken: why the proxy's challenge cannot be answered.
        QString problem;
    };

    virtual ~AuthExchange();

    virtual AuthScheme scheme() const = 0;
    // The legs after the first authenticate the connection they go on
    // (NTLM): they may not move to a new one.
    virtual bool bindsConnection() const { return false; }
    virtual Step first() = 0;
    // The proxy answered 407 (or 401) again; its challenges, all of them.
    virtual Step next(const QList<AuthChallenge> &challenges) = 0;

protected:
    static Step answer(QByteArray authorization);
    static Step refused();
    static Step broken(QString problem);
};
