#include "AuthenticatingHandshake.h"

#include "BasicAuth.h"
#include "TunnelMessages.h"

namespace {

const QByteArray ConnectPrefix = QByteArrayLiteral("CONNECT ");
const QByteArray ConnectSuffix = QByteArrayLiteral(" HTTP/1.0\r\n\r\n");

// The user's own name in a message: its UTF-8 shown as such, control
// characters (which could rewrite the terminal) as '?'.
QString shownUser(const QByteArray &user)
{
    QString text = QString::fromUtf8(user);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    }
    return text;
}

bool isTrue(const QByteArray &value)
{
    return value.compare("true", Qt::CaseInsensitive) == 0;
}

} // namespace

AuthenticatingHandshake::AuthenticatingHandshake(const QString &destHost, const QString &destPort,
                                                 const QString &proxyHost, const QString &proxyLabel,
                                                 ProxyAuthSettings settings, QObject *parent)
    : ProxyHandshake(parent),
      m_firstRequest(TunnelMessages::connectRequestText(destHost, destPort)),
      m_proxyHost(proxyHost),
      m_proxyLabel(proxyLabel),
      m_settings(std::move(settings)),
      m_negotiate(this)
{
    // The authority exactly as the first request names it (IDNA form and all).
    m_authority = m_firstRequest.mid(ConnectPrefix.size(),
                                     m_firstRequest.size() - ConnectPrefix.size() - ConnectSuffix.size());
    connect(&m_negotiate, &NegotiateAuth::tokenReady, this, &AuthenticatingHandshake::onNegotiateToken);
    connect(&m_negotiate, &NegotiateAuth::failed, this, &AuthenticatingHandshake::onNegotiateFailed);
}

AuthenticatingHandshake::~AuthenticatingHandshake() = default;

void AuthenticatingHandshake::setNegotiateTokenMaker(NegotiateAuth::TokenMaker maker)
{
    m_negotiate.setTokenMaker(std::move(maker));
}

QByteArray AuthenticatingHandshake::firstRequest()
{
    m_legs = 1;
    return m_firstRequest;
}

void AuthenticatingHandshake::takeProxyData(const QByteArray &bytes)
{
    switch (m_stage) {
    case Stage::Done:
        return;
    case Stage::Answer:
        m_answer.feed(bytes);
        judgeAnswer();
        return;
    case Stage::Preparing:
        if (m_keep && m_body.feed(bytes) == AnswerBodyReader::State::Unusable)
            m_keep = false;
        trySend();
        return;
    }
}

void AuthenticatingHandshake::takeProxyEnd()
{
    switch (m_stage) {
    case Stage::Done:
        return;
    case Stage::Answer:
        fail(QString::fromLatin1(m_answer.problemAtEnd()));
        return;
    case Stage::Preparing:
        // The 407's connection is gone: the next leg goes on a new one.
        m_ended = true;
        m_keep = false;
        trySend();
        return;
    }
}

void AuthenticatingHandshake::judgeAnswer()
{
    switch (m_answer.state()) {
    case ProxyAnswer::State::Incomplete:
        return;
    case ProxyAnswer::State::Accepted: {
        const QByteArray head = m_answer.header();
        const QByteArray rest = m_answer.takeRest();
        finish();
        emit established(head, rest);
        return;
    }
    case ProxyAnswer::State::Malformed:
        fail(QString::fromLatin1(m_answer.problem()));
        return;
    case ProxyAnswer::State::Refused:
        break;
    }
    // Some proxies (tinyproxy) answer wrong credentials with 401 instead of
    // 407: after credentials, that too is a refusal of them.
    const int status = m_answer.statusCode();
    if (status == 401 && m_sent != Scheme::None) {
        retryStale({});
        return;
    }
    if (status != 407) {
        fail(QString::fromLatin1(m_answer.problem()));
        return;
    }
    const QList<AuthChallenge> challenges = AuthChallenge::parse(m_answer.fieldValues("Proxy-Authenticate"));
    if (m_sent == Scheme::None)
        answerChallenge(challenges);
    else
        retryStale(challenges);
}

// The 407 to the first request: what the proxy offers, and what we can give.
void AuthenticatingHandshake::answerChallenge(const QList<AuthChallenge> &challenges)
{
    m_challenges = challenges;
    m_offered.clear();
    for (const AuthChallenge &c : challenges)
        m_offered += (m_offered.isEmpty() ? "" : ", ") + c.describe();
    prepareConnection();
    chooseAndBuild();
}

// A 407 in answer to credentials is the end, except for a Digest nonce that
// went stale: that is answered once more with the new nonce.
void AuthenticatingHandshake::retryStale(const QList<AuthChallenge> &challenges)
{
    if (m_sent == Scheme::Digest && !m_staleRetried && m_legs < MaxLegs) {
        const AuthChallenge *best = nullptr;
        for (const AuthChallenge &c : challenges) {
            if (DigestAuth::canAnswer(c) && isTrue(c.param("stale"))
                && (!best || DigestAuth::strength(c) > DigestAuth::strength(*best)))
                best = &c;
        }
        if (best) {
            m_staleRetried = true;
            m_digest.emplace(*best);
            prepareConnection();
            m_pending = credentialRequest(m_digest->authorization(m_settings.credentials, "CONNECT", m_authority));
            trySend();
            return;
        }
    }
    if (m_sent == Scheme::Negotiate)
        fail(QStringLiteral("%1 refused the Kerberos ticket (Negotiate)").arg(m_proxyLabel));
    else
        fail(QStringLiteral("%1 refused the credentials of \"%2\" (%3)")
                 .arg(m_proxyLabel, shownUser(m_settings.credentials.user()),
                      m_sent == Scheme::Digest ? QStringLiteral("Digest") : QStringLiteral("Basic")));
}

// Whether the 407's connection can carry the next leg, and its body's reader.
void AuthenticatingHandshake::prepareConnection()
{
    m_stage = Stage::Preparing;
    m_ended = false;
    const ProxyAnswer::BodyEnd end = m_answer.bodyEnd();
    m_keep = m_answer.keepsConnection() && end != ProxyAnswer::BodyEnd::Close;
    m_body = AnswerBodyReader(end, m_answer.contentLength());
    if (m_keep && m_body.feed(m_answer.takeRest()) == AnswerBodyReader::State::Unusable)
        m_keep = false;
}

void AuthenticatingHandshake::chooseAndBuild()
{
    bool offersNegotiate = false;
    const AuthChallenge *digest = nullptr;
    const AuthChallenge *basic = nullptr;
    for (const AuthChallenge &c : std::as_const(m_challenges)) {
        if (c.isScheme("Negotiate"))
            offersNegotiate = true;
        else if (DigestAuth::canAnswer(c) && (!digest || DigestAuth::strength(c) > DigestAuth::strength(*digest)))
            digest = &c;
        else if (c.isScheme("Basic") && !basic)
            basic = &c;
    }
    if (offersNegotiate && m_settings.allows(ProxyAuthSettings::Negotiate) && !m_negotiateTried) {
        m_negotiateTried = true;
        m_negotiate.start(m_proxyHost);
        return;
    }
    if (digest && m_settings.allows(ProxyAuthSettings::Digest) && m_settings.hasPassword()) {
        m_sent = Scheme::Digest;
        m_digest.emplace(*digest);
        m_pending = credentialRequest(m_digest->authorization(m_settings.credentials, "CONNECT", m_authority));
        trySend();
        return;
    }
    if (basic && m_settings.allows(ProxyAuthSettings::Basic) && m_settings.hasPassword()) {
        m_sent = Scheme::Basic;
        m_pending = credentialRequest(BasicAuth::authorization(m_settings.credentials));
        trySend();
        return;
    }
    fail(noCredentialsMessage());
}

// Why none of the offered schemes can be answered, and what would help.
QString AuthenticatingHandshake::noCredentialsMessage() const
{
    const QString offered = QString::fromLatin1(m_offered);
    if (m_challenges.isEmpty())
        return QStringLiteral("%1 answered \"%2\" without naming a way to authenticate (no Proxy-Authenticate)")
            .arg(m_proxyLabel, QString::fromLatin1(m_answer.statusLine()));
    bool known = false;
    bool ntlm = false;
    bool digestOffered = false;
    for (const AuthChallenge &c : m_challenges) {
        known = known || c.isScheme("Negotiate") || c.isScheme("Digest") || c.isScheme("Basic");
        ntlm = ntlm || c.isScheme("NTLM");
        digestOffered = digestOffered || c.isScheme("Digest");
    }
    if (!known && ntlm)
        return QStringLiteral("%1 offers only NTLM authentication (%2), which quorvel-relay does not speak;"
                              " ask for Basic, Digest or Negotiate (Kerberos)")
            .arg(m_proxyLabel, offered);
    if (!known)
        return QStringLiteral("%1 asks for authentication in schemes that quorvel-relay does not speak (%2)")
            .arg(m_proxyLabel, offered);
    if (m_settings.schemes == 0)
        return QStringLiteral("%1 asks for authentication (%2), and answering is turned off (--proxy-auth none)")
            .arg(m_proxyLabel, offered);
    QString message;
    if (m_settings.hasPassword() && digestOffered)
        message = QStringLiteral("%1 asks for authentication (%2) in a form of Digest that quorvel-relay cannot answer")
                      .arg(m_proxyLabel, offered);
    else if (m_settings.hasPassword())
        message = QStringLiteral("%1 asks for authentication (%2), and --proxy-auth allows none of these")
                      .arg(m_proxyLabel, offered);
    else
        message = QStringLiteral("%1 asks for authentication (%2): give --proxy-auth-file FILE, user:password@ in"
                                 " https_proxy, or a Kerberos ticket (kinit)")
                      .arg(m_proxyLabel, offered);
    if (!m_negotiateError.isEmpty())
        message += QStringLiteral("; ") + m_negotiateError;
    return message;
}

void AuthenticatingHandshake::onNegotiateToken(const QByteArray &token)
{
    if (m_stage != Stage::Preparing)
        return;
    m_sent = Scheme::Negotiate;
    m_pending = credentialRequest("Negotiate " + token.toBase64());
    trySend();
}

// Without a token the next scheme is tried; when there is none, GSSAPI's
// reason is the message, as the one the user can act on.
void AuthenticatingHandshake::onNegotiateFailed(const QString &message)
{
    if (m_stage != Stage::Preparing)
        return;
    m_negotiateError = message;
    bool others = false;
    for (const AuthChallenge &c : std::as_const(m_challenges))
        others = others || c.isScheme("Digest") || c.isScheme("Basic");
    if (!others) {
        fail(QStringLiteral("%1 asks for Kerberos (Negotiate), and it cannot begin: %2").arg(m_proxyLabel, message));
        return;
    }
    chooseAndBuild();
}

// Sends the ready leg as soon as the connection allows: on this connection
// once the 407's body is read away, on a new one when this one cannot carry it.
void AuthenticatingHandshake::trySend()
{
    if (m_stage != Stage::Preparing || m_pending.isEmpty())
        return;
    if (m_legs >= MaxLegs) {
        fail(QStringLiteral("%1 still asks for authentication after %2 requests").arg(m_proxyLabel).arg(m_legs));
        return;
    }
    const bool sameConnection = m_keep && !m_ended;
    if (sameConnection && m_body.state() == AnswerBodyReader::State::Reading)
        return;
    QByteArray request = std::exchange(m_pending, {});
    const QByteArray after = sameConnection ? m_body.takeRest() : QByteArray();
    ++m_legs;
    m_stage = Stage::Answer;
    m_answer = ProxyAnswer();
    m_body = AnswerBodyReader();
    if (sameConnection)
        emit sendRequest(request);
    else
        emit reconnectAndSend(request);
    ProxyCredentials::wipeBytes(request);
    // Bytes the proxy sent after the body before it had our request: they can
    // only belong to the next answer.
    if (!after.isEmpty() && m_stage == Stage::Answer) {
        m_answer.feed(after);
        judgeAnswer();
    }
}

QByteArray AuthenticatingHandshake::credentialRequest(const QByteArray &authorization) const
{
    return "CONNECT " + m_authority + " HTTP/1.1\r\nHost: " + m_authority + "\r\nProxy-Authorization: " + authorization
           + "\r\n\r\n";
}

void AuthenticatingHandshake::finish()
{
    m_stage = Stage::Done;
    m_settings.credentials.wipe();
    ProxyCredentials::wipeBytes(m_pending);
    m_digest.reset();
}

void AuthenticatingHandshake::fail(const QString &message)
{
    finish();
    emit failed(message);
}
