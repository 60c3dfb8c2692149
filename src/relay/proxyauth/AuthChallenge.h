#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

// One challenge of a Proxy-Authenticate field (RFC 9110, 11.2):
//   Digest realm="corp", nonce="abc", qop="auth"     (auth-params)
//   Negotiate oYIB...==                              (a token68)
// A field may hold several challenges, and an answer several fields; parse()
// reads them all. The text comes from the proxy and is read defensively:
// bounded in count and size, anything that does not fit the grammar skipped
// up to the next comma, never an error that stops the rest.
class AuthChallenge {
public:
    static constexpr qsizetype MaxChallenges = 32;
    static constexpr qsizetype MaxParams = 32;

    // The scheme as sent ("Basic", "digest", ...).
    QByteArray scheme;
    QByteArray token68;
    // Names as sent, values unquoted.
    QList<QPair<QByteArray, QByteArray>> params;

    bool isScheme(QByteArrayView name) const { return scheme.compare(name, Qt::CaseInsensitive) == 0; }
    // The first parameter of that name (compared without case); empty if none.
    QByteArray param(QByteArrayView name) const;
    bool hasParam(QByteArrayView name) const;
    // Whether a parameter's value holds a control character (0x00-0x1F other
    // than tab, or 0x7F), which neither a token nor a quoted string may
    // (RFC 9110, 5.6.2 and 5.6.4): such a challenge is never answered, so
    // its text never reaches a request or a dialog.
    bool holdsControl() const;
    // For a message: the scheme and its realm, as in `Basic realm="corp"`,
    // with the proxy's text shown safely.
    QByteArray describe() const;

    static QList<AuthChallenge> parse(const QList<QByteArray> &fieldValues);
};
