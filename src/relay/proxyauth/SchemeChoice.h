#pragma once

#include "AuthChallenge.h"
#include "AuthExchange.h"
#include "AuthScheme.h"
#include "ProxyCredentials.h"

#include <QList>
#include <QString>

#include <memory>

// Which scheme answers a proxy's challenges: what it offers and what the
// settings allow, taken in the table's pick order (curl's), and why none
// can be taken when none can.
class SchemeChoice {
public:
    struct Candidate {
        enum class Way { Ticket, Password };
        // Negotiate by Password: NTLM inside Negotiate, for a user without a
        // Kerberos ticket.
        AuthScheme scheme = AuthScheme::Basic;
        Way way = Way::Password;
        // The challenge answered (its realm goes to the credential source).
        AuthChallenge challenge;
    };

    // In the order to try them (a challenge holding control characters is
    // none of them): Kerberos when Negotiate is offered; then,
    // with a password to give, Digest (its strongest answerable challenge),
    // NTLM and Basic; last NTLM inside Negotiate, for a proxy that offers
    // Negotiate and none of the others.
    static QList<Candidate> candidates(const QList<AuthChallenge> &challenges, int schemes, bool password);

    static std::unique_ptr<AuthExchange> exchange(const Candidate &candidate, const ProxyCredentials &credentials,
                                                  const QByteArray &authority);

    struct Situation {
        QString proxyLabel;
        QByteArray statusLine;
        QList<AuthChallenge> challenges;
        int schemes = 0;
        bool password = false;
        // GSSAPI's reason when the Kerberos ticket could not be used.
        QString negotiateError;
    };
    // Why none of the offered schemes can be answered, and what would help.
    static QString noneMessage(const Situation &s);
    // Every offered challenge, for a message: `Basic realm="corp", Negotiate`.
    static QString offered(const QList<AuthChallenge> &challenges);
};
