#include "AuthenticatingHandshake.h"

#include "FixedCredentialSource.h"
#include "OneLegExchange.h"
#include "SecretBytes.h"
#include "TunnelMessages.h"

namespace {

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

} // namespace

AuthenticatingHandshake::AuthenticatingHandshake(std::function<Target()> target, const QString &proxyLabel,
                                                 int schemes, std::unique_ptr<CredentialSource> source,
                                                 QObject *parent)
    : ProxyHandshake(parent),
      m_targetOf(std::move(target)),
      m_proxyLabel(proxyLabel),
      m_schemes(schemes),
      m_source(std::move(source)),
      m_negotiate(this)
{
    connect(&m_negotiate, &NegotiateAuth::tokenReady, this, &AuthenticatingHandshake::onNegotiateToken);
    connect(&m_negotiate, &NegotiateAuth::failed, this, &AuthenticatingHandshake::onNegotiateFailed);
    connect(m_source.get(), &CredentialSource::provided, this, &AuthenticatingHandshake::onProvided);
    connect(m_source.get(), &CredentialSource::declined, this, &AuthenticatingHandshake::onDeclined);
}

AuthenticatingHandshake::AuthenticatingHandshake(const QString &destHost, const QString &destPort,
                                                 const QString &proxyHost, const QString &proxyLabel,
                                                 ProxyAuthSettings settings, QObject *parent)
    : AuthenticatingHandshake([=] { return Target{destHost, destPort, proxyHost, 0}; }, proxyLabel,
                              settings.schemes, std::make_unique<FixedCredentialSource>(settings.credentials),
                              parent)
{
    settings.credentials.wipe();
}

AuthenticatingHandshake::~AuthenticatingHandshake()
{
    if (m_asking)
        m_source->withdraw();
}

void AuthenticatingHandshake::setNegotiateTokenMaker(NegotiateAuth::TokenMaker maker)
{
    m_negotiate.setTokenMaker(std::move(maker));
}

QByteArray AuthenticatingHandshake::firstRequest()
{
    // The destination as it is now that the proxy connection is up.
    m_target = m_targetOf();
    m_authority = TunnelMessages::connectAuthority(m_target.destHost, m_target.destPort);
    m_legs = 1;
    return TunnelMessages::connectRequestText(m_target.destHost, m_target.destPort);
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
        if (m_current && m_current->way == SchemeChoice::Candidate::Way::Password)
            m_source->accepted(credentialRequestFor(*m_current, false));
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
    if (status == 401 && m_exchange) {
        answerAgain({});
        return;
    }
    if (status != 407) {
        fail(QString::fromLatin1(m_answer.problem()));
        return;
    }
    const QList<AuthChallenge> challenges = AuthChallenge::parse(m_answer.fieldValues("Proxy-Authenticate"));
    if (m_exchange)
        answerAgain(challenges);
    else
        answerChallenge(challenges);
}

// The 407 to the first request: what the proxy offers, and what we can give.
void AuthenticatingHandshake::answerChallenge(const QList<AuthChallenge> &challenges)
{
    m_challenges = challenges;
    m_password = m_source->canGivePassword();
    m_candidates = SchemeChoice::candidates(challenges, m_schemes, m_password);
    prepareConnection();
    tryNextCandidate();
}

// A 407 in answer to credentials: the scheme's next leg, or its end.
void AuthenticatingHandshake::answerAgain(const QList<AuthChallenge> &challenges)
{
    AuthExchange::Step step = m_exchange->next(challenges);
    switch (step.kind) {
    case AuthExchange::Step::Kind::Answer:
        prepareConnection();
        queue(std::move(step));
        return;
    case AuthExchange::Step::Kind::Broken:
        fail(m_proxyLabel + QLatin1Char(' ') + step.problem);
        return;
    case AuthExchange::Step::Kind::Refused:
        refusedGiven();
        return;
    }
}

// The proxy said no to what the current candidate sent. A ticket is the
// user's only one; credentials may be asked for once more (a person may have
// mistyped), and a source that has no others declines.
void AuthenticatingHandshake::refusedGiven()
{
    m_exchange.reset();
    if (m_current->way == SchemeChoice::Candidate::Way::Ticket) {
        fail(QStringLiteral("%1 refused the Kerberos ticket (Negotiate)").arg(m_proxyLabel));
        return;
    }
    if (m_askedAgain) {
        fail(refusedMessage());
        return;
    }
    m_askedAgain = true;
    prepareConnection();
    askForCredentials(true);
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

void AuthenticatingHandshake::tryNextCandidate()
{
    if (m_candidates.isEmpty()) {
        fail(noneMessage());
        return;
    }
    m_current = m_candidates.takeFirst();
    m_exchange.reset();
    if (m_current->way == SchemeChoice::Candidate::Way::Ticket) {
        m_negotiate.start(m_target.proxyHost);
        return;
    }
    askForCredentials(false);
}

void AuthenticatingHandshake::askForCredentials(bool refused)
{
    m_asking = true;
    m_askRefused = refused;
    m_source->ask(credentialRequestFor(*m_current, refused));
    // Not answered at once: a person is asked, and the proxy's answer time
    // is theirs, not the proxy's.
    if (m_asking) {
        m_waitingForPerson = true;
        emit waitingForPerson(true);
    }
}

void AuthenticatingHandshake::stopAsking()
{
    m_asking = false;
    if (std::exchange(m_waitingForPerson, false))
        emit waitingForPerson(false);
}

void AuthenticatingHandshake::onProvided(const ProxyCredentials &credentials)
{
    if (!m_asking || m_stage != Stage::Preparing)
        return;
    stopAsking();
    m_user = credentials.user();
    begin(SchemeChoice::exchange(*m_current, credentials, m_authority));
}

void AuthenticatingHandshake::onDeclined()
{
    if (!m_asking || m_stage != Stage::Preparing)
        return;
    stopAsking();
    if (m_askRefused)
        fail(refusedMessage());
    else
        fail(QStringLiteral("%1 asks for authentication (%2), and none was given")
                 .arg(m_proxyLabel, AuthSchemes::displayName(m_current->scheme)));
}

void AuthenticatingHandshake::onNegotiateToken(const QByteArray &token)
{
    if (m_stage != Stage::Preparing)
        return;
    begin(std::make_unique<OneLegExchange>(AuthScheme::Negotiate, "Negotiate " + token.toBase64()));
}

// Without a token the next candidate is tried; when there is none, GSSAPI's
// reason is the message, as the one the user can act on.
void AuthenticatingHandshake::onNegotiateFailed(const QString &message)
{
    if (m_stage != Stage::Preparing)
        return;
    m_negotiateError = message;
    if (!m_candidates.isEmpty()) {
        tryNextCandidate();
        return;
    }
    bool others = false;
    for (const AuthChallenge &c : std::as_const(m_challenges)) {
        const std::optional<AuthScheme> s = AuthSchemes::byHeaderName(c.scheme);
        others = others || (s && AuthSchemes::info(*s).needsPassword);
    }
    if (!others) {
        fail(QStringLiteral("%1 asks for Kerberos (Negotiate), and it cannot begin: %2").arg(m_proxyLabel, message));
        return;
    }
    fail(noneMessage());
}

void AuthenticatingHandshake::begin(std::unique_ptr<AuthExchange> exchange)
{
    m_exchange = std::move(exchange);
    m_exchangeLegs = 0;
    queue(m_exchange->first());
}

void AuthenticatingHandshake::queue(AuthExchange::Step step)
{
    // A later leg of a scheme that authenticates its connection stays on it.
    m_bound = m_exchange->bindsConnection() && m_exchangeLegs > 0;
    ++m_exchangeLegs;
    m_pending = credentialRequest(step.authorization);
    // The request holds its own copy; this one would be freed as it is.
    SecretBytes::wipe(step.authorization);
    trySend();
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
    if (m_bound && !sameConnection) {
        fail(QStringLiteral("%1 closed the connection between the legs of %2, which must share one connection"
                            " (the proxy, or something between, does not keep it open)")
                 .arg(m_proxyLabel, AuthSchemes::displayName(m_exchange->scheme())));
        return;
    }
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
    SecretBytes::wipe(request);
    // Bytes the proxy sent after the body before it had our request: they can
    // only belong to the next answer.
    if (!after.isEmpty() && m_stage == Stage::Answer) {
        m_answer.feed(after);
        judgeAnswer();
    }
}

QByteArray AuthenticatingHandshake::credentialRequest(const QByteArray &authorization) const
{
    // Built in one buffer of its final size: a chain of + would leave the
    // credentials in intermediate buffers that are freed without a wipe.
    const QByteArrayView parts[] = {"CONNECT ", m_authority, " HTTP/1.1\r\nHost: ", m_authority,
                                    "\r\nProxy-Authorization: ", authorization, "\r\n\r\n"};
    return SecretBytes::joined(parts);
}

CredentialRequest AuthenticatingHandshake::credentialRequestFor(const SchemeChoice::Candidate &candidate,
                                                                bool refused) const
{
    CredentialRequest r;
    r.proxyHost = m_target.proxyHost;
    r.proxyPort = m_target.proxyPort;
    r.scheme = candidate.scheme;
    r.realm = candidate.challenge.param("realm");
    r.refused = refused;
    if (refused)
        r.refusedUser = m_user;
    return r;
}

QString AuthenticatingHandshake::noneMessage() const
{
    SchemeChoice::Situation s;
    s.proxyLabel = m_proxyLabel;
    s.statusLine = m_answer.statusLine();
    s.challenges = m_challenges;
    s.schemes = m_schemes;
    s.password = m_password;
    s.negotiateError = m_negotiateError;
    return SchemeChoice::noneMessage(s);
}

QString AuthenticatingHandshake::refusedMessage() const
{
    return QStringLiteral("%1 refused the credentials of \"%2\" (%3)")
        .arg(m_proxyLabel, shownUser(m_user), AuthSchemes::displayName(m_current->scheme));
}

void AuthenticatingHandshake::finish()
{
    m_stage = Stage::Done;
    if (m_asking) {
        m_source->withdraw();
        stopAsking();
    }
    SecretBytes::wipe(m_pending);
    m_exchange.reset();
}

void AuthenticatingHandshake::fail(const QString &message)
{
    finish();
    emit failed(message);
}
