#pragma once

#include "AnswerBodyReader.h"
#include "AuthChallenge.h"
#include "AuthExchange.h"
#include "CredentialSource.h"
#include "NegotiateAuth.h"
#include "ProxyAnswer.h"
#include "ProxyAuthSettings.h"
#include "ProxyHandshake.h"
#include "SchemeChoice.h"

#include <functional>
#include <memory>

// The proxy stage that answers a proxy asking who we are: the window's own
// CONNECT request first, and only when the proxy answers 407 the challenge
// answered with the first scheme of the pick order (SchemeChoice) that the
// proxy offers, the settings allow and there are credentials for:
//
//   leg 1  CONNECT host:port HTTP/1.0                  (byte for byte the window's)
//          <- 407 Proxy-Authenticate: ...
//   leg 2  CONNECT host:port HTTP/1.1
//          Host: host:port
//          Proxy-Authorization: <scheme> ...
//          <- 200: established; 407: refused, or the scheme's next leg
//   leg 3  NTLM's authenticate message; Digest's stale=true (a new nonce)
//
// This class does the HTTP rounds: which connection a leg goes on (the same
// one when the proxy keeps it open and the 407's body could be read away, by
// Content-Length or chunked encoding; a new one otherwise, except between
// NTLM's legs, which must share theirs), the leg count, the messages. Each
// scheme's own steps are an AuthExchange. A password comes from the
// CredentialSource, at once or later (a person); the Kerberos token is made
// on a worker thread; every other step happens inside
// takeProxyData()/takeProxyEnd(). No message holds the password or the
// Proxy-Authorization line, and the password is wiped as soon as the
// handshake has decided.
class AuthenticatingHandshake : public ProxyHandshake {
    Q_OBJECT
public:
    // The first request, one leg per scheme's step (NTLM: two), Digest's one
    // stale retry and one more try with new credentials after a refusal.
    static constexpr int MaxLegs = 6;

    // Read when the proxy connection is up, for the first request.
    struct Target {
        // As for TunnelMessages::connectRequestText (an IPv6 literal in brackets).
        QString destHost;
        QString destPort;
        // The proxy as the tunnel's connection named it: the Kerberos service
        // is "HTTP@proxyHost"; the credential source is told both.
        QString proxyHost;
        quint16 proxyPort = 0;
    };

    // proxyLabel: how messages name the proxy ("proxy 127.0.0.1:3128").
    // schemes: ProxyAuthSettings bits.
    AuthenticatingHandshake(std::function<Target()> target, const QString &proxyLabel, int schemes,
                            std::unique_ptr<CredentialSource> source, QObject *parent = nullptr);
    // The command's form: a fixed destination and the settings' credentials.
    AuthenticatingHandshake(const QString &destHost, const QString &destPort, const QString &proxyHost,
                            const QString &proxyLabel, ProxyAuthSettings settings, QObject *parent = nullptr);
    ~AuthenticatingHandshake() override;

    QByteArray firstRequest() override;
    void takeProxyData(const QByteArray &bytes) override;
    void takeProxyEnd() override;

    // Legs sent so far, the first one included.
    int legs() const { return m_legs; }
    // Tests: what makes the Kerberos token instead of GSSAPI.
    void setNegotiateTokenMaker(NegotiateAuth::TokenMaker maker);

private:
    enum class Stage { Answer, Preparing, Done };

    void judgeAnswer();
    void answerChallenge(const QList<AuthChallenge> &challenges);
    void answerAgain(const QList<AuthChallenge> &challenges);
    void refusedGiven();
    void prepareConnection();
    void tryNextCandidate();
    void askForCredentials(bool refused);
    void stopAsking();
    void onProvided(const ProxyCredentials &credentials);
    void onDeclined();
    void onNegotiateToken(const QByteArray &token);
    void onNegotiateFailed(const QString &message);
    void begin(std::unique_ptr<AuthExchange> exchange);
    void queue(AuthExchange::Step step);
    void trySend();
    void finish();
    void fail(const QString &message);
    QString noneMessage() const;
    QString refusedMessage() const;
    QByteArray credentialRequest(const QByteArray &authorization) const;
    CredentialRequest credentialRequestFor(const SchemeChoice::Candidate &candidate, bool refused) const;

    std::function<Target()> m_targetOf;
    Target m_target;
    QByteArray m_authority;
    QString m_proxyLabel;
    int m_schemes = 0;
    std::unique_ptr<CredentialSource> m_source;

    Stage m_stage = Stage::Answer;
    int m_legs = 0;
    ProxyAnswer m_answer;
    // After a 407: whether the next leg may go on this connection, and the
    // reader of its body.
    bool m_keep = false;
    bool m_ended = false;
    AnswerBodyReader m_body;
    QList<AuthChallenge> m_challenges;
    QList<SchemeChoice::Candidate> m_candidates;
    std::optional<SchemeChoice::Candidate> m_current;
    std::unique_ptr<AuthExchange> m_exchange;
    QByteArray m_pending;
    // Legs the current exchange has queued; a binding one's later legs stay
    // on their connection (m_bound).
    int m_exchangeLegs = 0;
    bool m_bound = false;
    // Whether the source could give a password when the proxy first asked.
    bool m_password = false;
    // The user of the credentials the source gave last, for messages.
    QByteArray m_user;
    bool m_asking = false;
    bool m_askRefused = false;
    bool m_askedAgain = false;
    bool m_waitingForPerson = false;
    NegotiateAuth m_negotiate;
    QString m_negotiateError;
};
