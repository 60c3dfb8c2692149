#include "TunnelRelay.h"

#include "ClosingPair.h"
#include "NullTunnelLog.h"
#include "ReasonTable.h"
#include "SecretBytes.h"
#include "TunnelMessages.h"

#include <utility>

QString TunnelRelay::reasonText(Reason reason)
{
    return ReasonTable::of(reason).words;
}

TunnelRelay::TunnelRelay(const TunnelSettings &settings, ByteChannel *client, EventSocket *proxy, TunnelLogSink *log,
                         TunnelPolicy policy, QObject *parent)
    : QObject(parent), m_settings(settings), m_log(log ? log : &NullTunnelLog::instance()), m_client(client),
      m_proxySocket(proxy), m_policy(std::move(policy)),
      m_handshake(m_policy.makeStage, m_policy.limits.connectTimeout, this),
      m_closing(m_policy.limits.drainStall, m_policy.clientLabel, m_policy.proxyLabel, this),
      m_toProxyQueue(std::make_unique<MemoryBudget::Queue>(m_policy.memoryBudget)),
      m_toClientQueue(std::make_unique<MemoryBudget::Queue>(m_policy.memoryBudget))
{
    const TimeLimits &limits = m_policy.limits;
    m_halfCloseTimer.setSingleShot(true);
    m_halfCloseTimer.setInterval(qMax(0, limits.halfCloseSilence));
    connect(&m_halfCloseTimer, &QTimer::timeout, this, &TunnelRelay::onHalfCloseSilence);
    connect(&m_handshake, &TunnelHandshake::established, this, &TunnelRelay::onEstablished);
    connect(&m_handshake, &TunnelHandshake::failed, this, &TunnelRelay::failProxy);
    connect(&m_handshake, &TunnelHandshake::sendLeg, this, [this](const QByteArray &request) {
        if (m_proxy == Proxy::Answering)
            m_proxySocket->sendData(request);
    });
    connect(&m_handshake, &TunnelHandshake::reconnect, this, &TunnelRelay::reconnectProxy);
    connect(&m_handshake, &TunnelHandshake::timedOut, this, [this] {
        const QString description =
            QStringLiteral("no answer within %1 s").arg(m_policy.limits.connectTimeout / 1000.0);
        failProxyWith(SocketError::TimedOut, description, m_policy.proxyLabel + QStringLiteral(": ") + description);
    });
    connect(&m_closing, &TunnelClosing::closed, this, &TunnelRelay::complete);
    watch(m_client, m_proxySocket);
}

TunnelRelay::~TunnelRelay() = default;

qint64 TunnelRelay::queuedForProxy() const
{
    return m_proxySocket->bytesToWrite() + m_held.size();
}

void TunnelRelay::watch(ByteChannel *client, EventSocket *proxy)
{
    m_closing.setChannels(client, proxy);
    connect(client, &ByteChannel::dataArrival, this, &TunnelRelay::onClientData);
    connect(client, &ByteChannel::closed, this, &TunnelRelay::onClientClosed);
    // The client's stream broke: nobody is left to relay to.
    connect(client, &ByteChannel::errorOccurred, this,
            [this](qint16, const QString &description) { finish(Reason::ClientFailed, description); });
    connect(client, &ByteChannel::sendProgress, this, &TunnelRelay::onClientProgress);
    connect(proxy, &EventSocket::connected, this, &TunnelRelay::onProxyConnected);
    connect(proxy, &EventSocket::dataArrival, this, &TunnelRelay::onProxyData);
    connect(proxy, &EventSocket::closed, this, &TunnelRelay::onProxyClosed);
    connect(proxy, &EventSocket::errorOccurred, this, &TunnelRelay::onProxyError);
    connect(proxy, &EventSocket::sendProgress, this, &TunnelRelay::onProxyProgress);
}

bool TunnelRelay::moveDetached(EventSocket *client, EventSocket &proxy, QObject *parent)
{
    if (!client)
        return false;
    EventSocket *detachedProxy = proxy.detach(parent);
    if (!detachedProxy) {
        client->close();
        client->deleteLater();
        return false;
    }
    moveTo(client, detachedProxy);
    return true;
}

void TunnelRelay::moveTo(EventSocket *client, EventSocket *proxy)
{
    m_client->disconnect(this);
    m_proxySocket->disconnect(this);
    client->setParent(this);
    proxy->setParent(this);
    m_client = client;
    m_proxySocket = proxy;
    watch(client, proxy);
    // One member of the program's closing budget, beside the lingering closes.
    if (m_policy.closingBudget)
        new ClosingPair(this, client, proxy, *m_policy.closingBudget);
}

// ---- Beginning ----------------------------------------------------------

void TunnelRelay::connectProxy()
{
    m_carrying = true;
    m_clientToProxy = 0;
    m_proxyToClient = 0;
    m_endpoint = {m_settings.txtProxy(), m_settings.txtProxyPort()};
    m_handshake.begin(m_endpoint);
    m_proxySocket->connectTo(m_endpoint.host, m_endpoint.port);
    m_proxy = Proxy::Connecting;
}

// The gate: forwarded only once the request is out.
void TunnelRelay::onClientData()
{
    const QByteArray chunk = m_client->getData();
    switch (m_proxy) {
    case Proxy::Connecting:
        // The request is not out yet: keep the bytes for right after it.
        holdClientBytes(chunk);
        break;
    case Proxy::Answering:
        // A proxy stage has not decided yet: after a 407 these bytes would be
        // read as the next request, or lost with the connection.
        if (m_handshake.isActive()) {
            holdClientBytes(chunk);
            break;
        }
        [[fallthrough]];
    case Proxy::Open:
    case Proxy::ProxyEnded:
        m_proxySocket->sendData(chunk);
        m_log->clientData(chunk);
        m_clientToProxy += chunk.size();
        if (!m_toProxyQueue->update(queuedForProxy()))
            m_client->setReadingPaused(true);
        break;
    case Proxy::Closed:
    case Proxy::Failed:
    case Proxy::Draining:
        // Nowhere to send it, so it is not logged either.
        break;
    }
}

void TunnelRelay::holdClientBytes(const QByteArray &chunk)
{
    m_held += chunk;
    if (!m_toProxyQueue->update(queuedForProxy()))
        m_client->setReadingPaused(true);
}

void TunnelRelay::sendHeldClientBytes()
{
    if (m_held.isEmpty())
        return;
    const QByteArray held = std::exchange(m_held, {});
    m_proxySocket->sendData(held);
    m_log->clientData(held);
    m_clientToProxy += held.size();
    if (m_toProxyQueue->update(queuedForProxy()))
        m_client->setReadingPaused(false);
}

void TunnelRelay::onProxyConnected()
{
    if (m_handshake.isActive() && m_proxy != Proxy::Connecting)
        return;
    m_proxy = m_handshake.isActive() ? Proxy::Answering : Proxy::Open;
    if (m_handshake.hasWaitingLeg()) {
        // A later leg of the handshake, on its new connection: the tunnel
        // has begun already.
        QByteArray leg = m_handshake.takeWaitingLeg();
        m_proxySocket->sendData(leg);
        SecretBytes::wipe(leg);
        return;
    }
    m_log->tunnelStarted();
    // The request names the destination as it is now, when the proxy is up
    // (the host's field read before the port's).
    QByteArray request;
    if (m_handshake.isActive()) {
        request = m_handshake.firstRequest();
    } else {
        const QString destHost = m_settings.txtDest();
        const QString destPort = m_settings.txtDestPort();
        request = TunnelMessages::connectRequestText(destHost, destPort);
    }
    if (request.isEmpty()) {
        refuseRequest();
        return;
    }
    m_proxySocket->sendData(request);
    Q_EMIT requestSent();
    // With a stage the held bytes wait for its decision.
    if (m_handshake.isActive())
        return;
    sendHeldClientBytes();
    Q_EMIT tunnelUp();
    if (m_clientEnded)
        passOnClientEnd();
}

// No request could be made of the settings (a line break in the destination):
// the proxy connection ends as if it had failed, before anything was sent.
void TunnelRelay::refuseRequest()
{
    const QString description = QStringLiteral("the destination holds a line break");
    m_proxySocket->abort();
    if (m_handshake.isActive()) {
        failProxyWith(SocketError::InvalidArgument, description, m_policy.proxyLabel + QStringLiteral(": ") + description);
        return;
    }
    onProxyError(SocketError::InvalidArgument, description);
}

void TunnelRelay::onEstablished(const QByteArray &answer, const QByteArray &tunnelBytes)
{
    if (m_proxy != Proxy::Answering)
        return;
    m_proxy = Proxy::Open;
    Q_EMIT tunnelUp();
    sendHeldClientBytes();
    const QByteArray toClient = m_policy.tellClient ? answer + tunnelBytes : tunnelBytes;
    if (!toClient.isEmpty())
        sendToClient(toClient);
    // The log has the proxy's accepting answer and what followed it, never
    // a leg before it (a 407 the client never gets).
    if (!answer.isEmpty() || !tunnelBytes.isEmpty())
        m_log->serverData(answer + tunnelBytes);
    // Before the answer the end waited: a proxy may take a half-closed
    // request for an abandoned one.
    if (m_clientEnded)
        passOnClientEnd();
}

// The handshake's next leg goes on a new connection to the same proxy (the
// proxy closes the one its 407 came on). The old one is closed, which raises
// nothing more for it; the answer time limit goes on running for the whole
// handshake.
void TunnelRelay::reconnectProxy()
{
    if (m_proxy != Proxy::Answering)
        return;
    m_proxySocket->close();
    m_proxy = Proxy::Connecting;
    m_proxySocket->connectTo(m_endpoint.host, m_endpoint.port);
}

// ---- Relaying -------------------------------------------------------------

void TunnelRelay::onProxyData()
{
    const QByteArray chunk = m_proxySocket->getData();
    if (m_handshake.isActive()) {
        if (chunk.isEmpty() || m_proxy == Proxy::Draining || m_proxy == Proxy::Closed)
            return;
        if (m_proxy == Proxy::Answering) {
            // Logged once the stage has decided, as its accepting answer.
            m_handshake.takeProxyData(chunk);
            return;
        }
    }
    m_client->sendData(chunk);
    m_log->serverData(chunk);
    m_proxyToClient += chunk.size();
    if (m_clientEnded)
        restartSilenceWatch();
    if (!m_toClientQueue->update(m_client->bytesToWrite()))
        m_proxySocket->setReadingPaused(true);
}

void TunnelRelay::sendToClient(const QByteArray &chunk)
{
    m_client->sendData(chunk);
    m_proxyToClient += chunk.size();
    if (!m_toClientQueue->update(m_client->bytesToWrite()))
        m_proxySocket->setReadingPaused(true);
}

void TunnelRelay::onClientClosed()
{
    switch (m_proxy) {
    case Proxy::Open:
        // Half-close: the request is complete, the reply is still to come.
        m_clientEnded = true;
        passOnClientEnd();
        return;
    case Proxy::Connecting:
    case Proxy::Answering:
        // A client gone while a person is asked for its credentials: nobody
        // is left to answer for.
        if (m_handshake.waitsForPerson()) {
            finish(Reason::ClientClosed);
            return;
        }
        // Passed on once the tunnel is open, after the held bytes.
        m_clientEnded = true;
        return;
    case Proxy::Closed:
        finish(Reason::ClientClosed);
        return;
    case Proxy::Failed:
        finish(Reason::ClientClosedAfterProxyFailure);
        return;
    case Proxy::ProxyEnded:
        // The closing pair is through: both ends were orderly.
        finish(Reason::ProxyClosed);
        return;
    case Proxy::Draining:
        return;
    }
}

void TunnelRelay::passOnClientEnd()
{
    m_proxySocket->shutdownWrite();
    restartSilenceWatch();
}

void TunnelRelay::restartSilenceWatch()
{
    if (m_policy.limits.halfCloseSilence >= 0)
        m_halfCloseTimer.start();
}

// The half-closed client's tunnel has been quiet for a while. A reply still
// queued for a slow client, or a request still queued for the proxy, is under
// way: that is not silence, and the peers' liveness is the kernel's to judge.
void TunnelRelay::onHalfCloseSilence()
{
    if (m_client->bytesToWrite() > 0 || m_proxySocket->bytesToWrite() > 0) {
        restartSilenceWatch();
        return;
    }
    finish(Reason::HalfCloseSilence);
}

void TunnelRelay::onProxyClosed()
{
    if (m_handshake.isActive() && (m_proxy == Proxy::Connecting || m_proxy == Proxy::Answering)) {
        m_handshake.takeProxyEnd();
        // A stage that passed on what came before the end (the window's,
        // before a status line was complete) leaves an open tunnel whose
        // proxy side has ended: that end is handled as any other.
        if (m_proxy != Proxy::Open)
            return;
    }
    if (m_proxy == Proxy::Draining || m_proxy == Proxy::ProxyEnded)
        return;
    if (m_clientEnded) {
        // The reply to a half-closed client is complete: that ends the client's service.
        finish(Reason::ClientClosed);
        return;
    }
    if (!m_policy.carryOnAfterProxyEnd || m_proxy != Proxy::Open) {
        finish(Reason::ProxyClosed);
        return;
    }
    if (!m_handOff) {
        // The engine's own connections go on: an owner that holds several
        // tunnels has them closing within the same budget as the rest.
        if (auto *client = qobject_cast<EventSocket *>(m_client); client && m_policy.closingBudget)
            new ClosingPair(this, client, m_proxySocket, *m_policy.closingBudget);
        continueAfterProxyEnd();
        return;
    }
    if (!m_handOff()) {
        // The connections cannot go on apart from the owner's: both close.
        finish(Reason::ProxyClosed);
        return;
    }
    continueAfterProxyEnd();
    Q_EMIT letGo(Reason::ProxyClosed);
}

void TunnelRelay::continueAfterProxyEnd()
{
    m_proxy = Proxy::ProxyEnded;
    // Delivered first, then shut: the client sees an orderly end of the reply.
    // From the loop, so that whatever the owner does in this step (listening
    // again) is in place before the client can see that end.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_proxy == Proxy::ProxyEnded)
                m_client->shutdownWrite();
        },
        Qt::QueuedConnection);
}

void TunnelRelay::onProxyError(qint16 number, const QString &description)
{
    const QString message = m_policy.proxyLabel + QStringLiteral(": ") + description;
    if (m_proxy == Proxy::ProxyEnded) {
        // The closing pair's upload can no longer be delivered: both are
        // reset, whatever the policy says of a failure before the tunnel.
        m_held.clear();
        m_proxyFailure = message;
        Q_EMIT proxyFailed(message);
        finish(Reason::ProxyFailed, message, {ByteChannel::Ending::Abort, ByteChannel::Ending::Abort});
        return;
    }
    if (m_handshake.isActive() && !m_policy.tellClient) {
        if (m_proxy != Proxy::Closed)
            failProxy(message);
        return;
    }
    tellClientProxyFailed(number, description, message);
}

// The window's way: the client gets one error line; the proxy connection is
// gone. Then the client keeps its connection (what it sends meanwhile is
// read and dropped) until it goes, or under the policy its connection ends
// in order once the line is delivered.
void TunnelRelay::tellClientProxyFailed(qint16 number, const QString &description, const QString &message)
{
    if (m_proxy == Proxy::Closed || m_proxy == Proxy::Failed || m_proxy == Proxy::Draining)
        return;
    m_handshake.stop();
    if (m_handshake.isActive())
        m_proxySocket->abort();
    m_client->sendData(TunnelMessages::errorReportText(number, description));
    m_proxy = Proxy::Failed;
    // Client bytes held for the tunnel can no longer go anywhere; reading goes on
    // so that further client data is read and discarded.
    m_held.clear();
    m_client->setReadingPaused(false);
    m_proxyFailure = message;
    Q_EMIT proxyFailed(message);
    if (m_policy.endClientAfterErrorLine && m_proxy == Proxy::Failed)
        finish(Reason::ProxyFailed, message);
    else if (m_clientEnded && m_proxy == Proxy::Failed)
        finish(Reason::ClientClosedAfterProxyFailure);
}

void TunnelRelay::failProxy(const QString &message)
{
    failProxyWith(RefusedNumber, message, message);
}

// number and description: the client's error line, when it is told.
void TunnelRelay::failProxyWith(qint16 number, const QString &description, const QString &message)
{
    if (m_proxy == Proxy::Closed || m_proxy == Proxy::Failed || m_proxy == Proxy::Draining)
        return;
    if (m_policy.tellClient && (m_proxy == Proxy::Connecting || m_proxy == Proxy::Answering)) {
        tellClientProxyFailed(number, description, message);
        return;
    }
    m_proxyFailure = message;
    Q_EMIT proxyFailed(message);
    finish(Reason::ProxyFailed, message);
}

void TunnelRelay::onClientProgress(qint64 stillQueued)
{
    if (m_closing.isDraining()) {
        m_closing.takeProgress();
        return;
    }
    // A half-closed client that is still taking its reply is not silent.
    if (m_clientEnded)
        restartSilenceWatch();
    resumeIfDrained(*m_proxySocket, *m_toClientQueue, stillQueued);
}

void TunnelRelay::onProxyProgress(qint64 stillQueued)
{
    if (m_closing.isDraining()) {
        m_closing.takeProgress();
        return;
    }
    resumeIfDrained(*m_client, *m_toProxyQueue, stillQueued + m_held.size());
}

void TunnelRelay::resumeIfDrained(ByteChannel &reader, MemoryBudget::Queue &queue, qint64 stillQueued)
{
    // Held client bytes exist only while the proxy connection is still being
    // made, when it reports no progress, so they never keep a resumed side paused.
    if (queue.update(stillQueued))
        reader.setReadingPaused(false);
}

// ---- Ending ---------------------------------------------------------------

void TunnelRelay::finish(Reason reason, const QString &message)
{
    finish(reason, message, ReasonTable::endings(reason, m_policy));
}

void TunnelRelay::finish(Reason reason, const QString &message, const ReasonTable::Endings &how)
{
    using Ending = ByteChannel::Ending;
    if (m_closing.isDraining()) {
        m_closing.close(reason, message, how, true);
        return;
    }
    m_halfCloseTimer.stop();
    m_handshake.stop();
    m_held.clear();
    m_clientEnded = false;
    // The program delivers what is queued itself; so does a client's error
    // line that ends its connection.
    const bool delivering = m_policy.deliverBeforeClosing
                            || (m_policy.endClientAfterErrorLine && reason == Reason::ProxyFailed);
    const bool drain = delivering && m_carrying && (how.client == Ending::Graceful || how.proxy == Ending::Graceful);
    if (drain)
        m_proxy = Proxy::Draining;
    m_closing.close(reason, message, how, drain);
}

void TunnelRelay::complete(Reason reason, const QString &message)
{
    m_halfCloseTimer.stop();
    m_proxy = Proxy::Closed;
    m_lastReason = reason;
    // What the closed streams still deliver is the closing budget's now.
    m_toProxyQueue->update(0);
    m_toClientQueue->update(0);
    if (!std::exchange(m_carrying, false))
        return;
    TunnelEnd end;
    end.reason = reason;
    // An end after an earlier failure names it.
    end.message = message.isEmpty() && reason == Reason::ClientClosedAfterProxyFailure ? m_proxyFailure : message;
    end.clientToProxy = qMax<qint64>(0, m_clientToProxy - m_closing.owedToProxy());
    end.proxyToClient = qMax<qint64>(0, m_proxyToClient - m_closing.owedToClient());
    // Nothing of this tunnel reaches the engine any more.
    m_client->disconnect(this);
    m_proxySocket->disconnect(this);
    Q_EMIT ended(end);
}
