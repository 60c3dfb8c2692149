#pragma once

#include "AnswerBodyReader.h"
#include "AuthChallenge.h"
#include "DigestAuth.h"
#include "NegotiateAuth.h"
#include "ProxyAnswer.h"
#include "ProxyAuthSettings.h"
#include "ProxyHandshake.h"

#include <optional>

// The proxy stage of the command: the window's own CONNECT request first,
// and only when the proxy answers 407 the challenge answered, with the
// strongest offered scheme that there are credentials for (Negotiate, then
// Digest, then Basic, as far as the settings allow):
//
//   leg 1  CONNECT host:port HTTP/1.0                  (byte for byte the window's)
//          <- 407 Proxy-Authenticate: ...
//   leg 2  CONNECT host:port HTTP/1.1
//          Host: host:port
//          Proxy-Authorization: <scheme> ...
//          <- 200: established; 407: refused
//   leg 3  only for Digest's stale=true (a new nonce, the same password)
//
// A leg goes on the same connection when the proxy keeps it open and the
// 407's body could be read away (by Content-Length or chunked encoding), on a
// new one otherwise. The Kerberos token is made on a worker thread; every
// other step happens inside takeProxyData()/takeProxyEnd(). No message holds
// the password or the Proxy-Authorization line, and the password is wiped as
// soon as the handshake has decided.
class AuthenticatingHandshake : public ProxyHandshake {
    Q_OBJECT
public:
    static constexpr int MaxLegs = 3;

    // destHost, destPort: as for TunnelMessages::connectRequestText (an IPv6
    // literal in brackets). proxyHost: the proxy's host as given, for the
    // Kerberos service "HTTP@proxyHost". proxyLabel: how messages name the
    // proxy ("proxy 127.0.0.1:3128").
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
    enum class Scheme { None, Negotiate, Digest, Basic };

    void judgeAnswer();
    void answerChallenge(const QList<AuthChallenge> &challenges);
    void retryStale(const QList<AuthChallenge> &challenges);
    void prepareConnection();
    void chooseAndBuild();
    void onNegotiateToken(const QByteArray &token);
    void onNegotiateFailed(const QString &message);
    void trySend();
    void finish();
    void fail(const QString &message);
    QString noCredentialsMessage() const;
    QByteArray credentialRequest(const QByteArray &authorization) const;

    QByteArray m_firstRequest;
    QByteArray m_authority;
    QString m_proxyHost;
    QString m_proxyLabel;
    ProxyAuthSettings m_settings;

    Stage m_stage = Stage::Answer;
    int m_legs = 0;
    Scheme m_sent = Scheme::None;
    ProxyAnswer m_answer;
    // After a 407: whether the next leg may go on this connection, and the
    // reader of its body.
    bool m_keep = false;
    bool m_ended = false;
    AnswerBodyReader m_body;
    QList<AuthChallenge> m_challenges;
    QByteArray m_offered;
    QByteArray m_pending;
    std::optional<DigestAuth> m_digest;
    bool m_staleRetried = false;
    NegotiateAuth m_negotiate;
    bool m_negotiateTried = false;
    QString m_negotiateError;
};
