#pragma once

#include <QByteArray>

#include <optional>

// The SPNEGO wrapping (RFC 4178) of NTLM messages, for a proxy that offers
// only Negotiate to a user without a Kerberos ticket: the first token a
// NegTokenInit naming NTLM with the negotiate message inside, the proxy's
// NegTokenResp carrying its challenge, and ours carrying the authenticate
// message. Just the DER needed for that, read defensively.
class SpnegoToken {
public:
    // Longest token looked at.
    static constexpr qsizetype MaxToken = 8192;

    static QByteArray initWithNtlm(const QByteArray &ntlmNegotiate);
    static QByteArray response(const QByteArray &ntlmAuthenticate);
    // The inner token of the proxy's NegTokenResp; empty when it is none, or
    // when the proxy rejects (negState reject) or chose another mechanism.
    static std::optional<QByteArray> innerToken(const QByteArray &negTokenResp);
};
