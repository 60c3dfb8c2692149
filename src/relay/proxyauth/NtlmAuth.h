#pragma once

#include "ProxyCredentials.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The NTLM messages of a client (MS-NLMP), NTLMv2 only: the answer is always
// the NTLMv2 response with its LMv2 companion (or zeros where the server
// gives a time stamp), never an LM or NTLMv1 one, and nothing read from the
// environment changes that.
//
// NTLM authenticates the connection: the negotiate message, the proxy's
// challenge and the authenticate message must travel on one connection.
class NtlmAuth {
public:
    // Longest challenge message looked at; a proxy's is a few hundred bytes.
    static constexpr qsizetype MaxChallenge = 4096;

    struct Identity {
        QByteArray user;   // UTF-8
        QByteArray domain; // UTF-8, empty when the name has none
    };
    // "DOMAIN\user" and "user@domain" name a domain; a plain name has none.
    static Identity splitUser(const QByteArray &name);

    struct Challenge {
        quint32 flags = 0;
        QByteArray serverChallenge; // 8 bytes
        QByteArray targetInfo;      // the AV pairs, as sent
        // The server's time stamp from the target info (8 bytes), if any.
        QByteArray timestamp;
    };

    // NEGOTIATE_MESSAGE: what the first leg carries.
    static QByteArray negotiateMessage();
    // CHALLENGE_MESSAGE read defensively; empty with *why set when it is not one.
    static std::optional<Challenge> parseChallenge(const QByteArray &message, QString *why);

    // NTOWFv2: HMAC-MD5 keyed with MD4 of the password (UTF-16LE), over the
    // upper-cased user name and the domain (UTF-16LE).
    static QByteArray ntowfV2(const QByteArray &password, const QByteArray &user, const QByteArray &domain);

    struct Response {
        QByteArray nt;             // NTProofStr followed by the client's blob
        QByteArray lm;             // LMv2, or 24 zero bytes with a server time stamp
        QByteArray sessionBaseKey; // HMAC-MD5 of the proof under the key
    };
    // clientChallenge: 8 bytes; time: 8 bytes, little-endian FILETIME.
    static Response v2Response(const QByteArray &responseKey, const Challenge &challenge,
                               const QByteArray &clientChallenge, const QByteArray &time);

    // AUTHENTICATE_MESSAGE for the challenge. clientChallenge and time empty:
    // a random one, and the server's time stamp or now.
    static QByteArray authenticateMessage(const Challenge &challenge, const ProxyCredentials &credentials,
                                          QByteArray clientChallenge = {}, QByteArray time = {});

    // Flag bits used here (MS-NLMP 2.2.2.5).
    static constexpr quint32 NegotiateUnicode = 0x00000001;
    static constexpr quint32 RequestTarget = 0x00000004;
    static constexpr quint32 NegotiateNtlm = 0x00000200;
    static constexpr quint32 NegotiateAlwaysSign = 0x00008000;
    static constexpr quint32 NegotiateExtendedSessionSecurity = 0x00080000;
    static constexpr quint32 NegotiateTargetInfo = 0x00800000;
    static constexpr quint32 NegotiateVersion = 0x02000000;
    static constexpr quint32 Negotiate128 = 0x20000000;
    static constexpr quint32 Negotiate56 = 0x80000000;
    static constexpr quint32 ClientFlags = NegotiateUnicode | RequestTarget | NegotiateNtlm | NegotiateAlwaysSign
                                           | NegotiateExtendedSessionSecurity | NegotiateVersion | Negotiate128
                                           | Negotiate56;
};
