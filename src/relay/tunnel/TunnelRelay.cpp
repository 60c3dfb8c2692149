#include "TunnelRelay.h"

#include "NullTunnelLog.h"
#include "SecretBytes.h"
#include "TunnelMessages.h"

#include <utility>

QString TunnelRelay::reasonText(Reason reason)
{
    switch (reason) {
    case Reason::ClientClosed:
        return QStringLiteral("client closed");
    case Reason::ClientFailed:
        return QStringLiteral("client connection broke");
    case Reason::ProxyClosed:
        return QStringLiteral("proxy closed");
    case Reason::ProxyFailed:
        return QStringLiteral("proxy failed");
    case Reason::ClientClosedAfterProxyFailure:
        return QStringLiteral("client closed after a proxy failure");
    case Reason::HalfCloseSilence:
        return QStringLiteral("half-close silence");
    case Reason::Stopped:
        return QStringLiteral("stopped");
    case Reason::GivenUp:
        return QStringLiteral("given up");
    case Reason::ProgramEnding:
        return QStringLiteral("program ending");
    }
    return {};
}

TunnelRelay::TunnelRelay(const TunnelSettings &settings, ByteChannel *client, EventSocket *proxy, TunnelLogSink *log,
                         QObject *parent)
    : QObject(parent), m_settings(settings), m_log(log ? log : &NullTunnelLog::instance()), m_client(client),
      m_proxySocket(proxy), m_toProxyQueue(std::make_unique<MemoryBudget::Queue>()),
      m_toClientQueue(std::make_unique<MemoryBudget::Queue>())
{
    m_halfCloseTimer.setSingleShot(true);
    m_answerTimer.setSingleShot(true);
    m_drainTimer.setSingleShot(true);
    setTimeLimits(TimeLimits::standard());
    connect(&m_halfCloseTimer, &QTimer::timeout, this, &TunnelRelay::onHalfCloseSilence);
    connect(&m_answerTimer, &QTimer::timeout, this, [this] {
        const QString description = QStringLiteral("no answer within %1 s").arg(m_limits.connectTimeout / 1000.0);
        failProxyWith(SocketError::TimedOut, description, m_proxyLabel + QStringLiteral(": ") + description);
    });
    connect(&m_drainTimer, &QTimer::timeout, this, &TunnelRelay::onDrainStalled);

    connect(m_client, &ByteChannel::dataArrival, this, &TunnelRelay::onClientData);
    connect(m_client, &ByteChannel::closed, this, &TunnelRelay::onClientClosed);
    // The client's stream broke: nobody is left to relay to.
    connect(m_client, &ByteChannel::errorOccurred, this,
            [this](qint16, const QString &description) { finish(Reason::ClientFailed, description); });
    connect(m_client, &ByteChannel::sendProgress, this, &TunnelRelay::onClientProgress);
    connect(m_proxySocket, &EventSocket::connected, this, &TunnelRelay::onProxyConnected);
    connect(m_proxySocket, &EventSocket::dataArrival, this, &TunnelRelay::onProxyData);
    connect(m_proxySocket, &EventSocket::closed, this, &TunnelRelay::onProxyClosed);
    connect(m_proxySocket, &EventSocket::errorOccurred, this, &TunnelRelay::onProxyError);
    connect(m_proxySocket, &EventSocket::sendProgress, this, &TunnelRelay::onProxyProgress);
}

TunnelRelay::~TunnelRelay() = default;

void TunnelRelay::setMemoryBudget(MemoryBudget *budget)
{
    m_toProxyQueue = std::make_unique<MemoryBudget::Queue>(budget);
    m_toClientQueue = std::make_unique<MemoryBudget::Queue>(budget);
}

qint64 TunnelRelay::queuedForProxy() const
{
    return m_proxySocket->bytesToWrite() + m_held.size();
}

void TunnelRelay::setLog(TunnelLogSink *log)
{
    m_log = log ? log : &NullTunnelLog::instance();
}

void TunnelRelay::setTimeLimits(const TimeLimits &limits)
{
    m_limits = limits;
    m_halfCloseTimer.setInterval(qMax(0, limits.halfCloseSilence));
    m_answerTimer.setInterval(limits.connectTimeout);
    m_drainTimer.setInterval(limits.drainStall);
}

void TunnelRelay::beginStage()
{
    // The last tunnel's stage may be inside its own signal still.
    if (m_stage) {
        m_stage->disconnect(this);
        m_stage->deleteLater();
    }
    m_stage = m_makeStage ? m_makeStage() : nullptr;
    if (!m_stage)
        return;
    ProxyHandshake *stage = m_stage;
    stage->setParent(this);
    connect(stage, &ProxyHandshake::established, this, &TunnelRelay::onEstablished);
    connect(stage, &ProxyHandshake::failed, this, &TunnelRelay::failProxy);
    // The handshake's further legs carry credentials: they go to the proxy
    // and nowhere else (not to the log).
    connect(stage, &ProxyHandshake::sendRequest, this, [this](const QByteArray &request) {
        if (m_proxy == Proxy::Answering)
            m_proxySocket->sendData(request);
    });
    connect(stage, &ProxyHandshake::reconnectAndSend, this, &TunnelRelay::reconnectProxy);
}

void TunnelRelay::setLabels(const QString &client, const QString &proxy)
{
    m_clientLabel = client;
    m_proxyLabel = proxy;
}

// ---- Beginning ----------------------------------------------------------

void TunnelRelay::connectProxy()
{
    m_carrying = true;
    m_clientToProxy = 0;
    m_proxyToClient = 0;
    const QString proxyHost = m_settings.txtProxy();
    const QString proxyPort = m_settings.txtProxyPort();
    beginStage();
    m_proxySocket->connectTo(proxyHost, proxyPort);
    m_proxy = Proxy::Connecting;
    if (m_stage)
        m_answerTimer.start();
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
        if (m_stage) {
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
    if (m_stage && m_proxy != Proxy::Connecting)
        return;
    m_proxy = m_stage ? Proxy::Answering : Proxy::Open;
    if (!m_nextLeg.isEmpty()) {
        // A later leg of the handshake, on its new connection: the tunnel
        // has begun already.
        m_proxySocket->sendData(m_nextLeg);
        SecretBytes::wipe(m_nextLeg);
        return;
    }
    m_log->tunnelStarted();
    QByteArray request;
    if (m_stage) {
        request = m_stage->firstRequest();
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
    if (m_stage)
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
    if (m_stage) {
        failProxyWith(SocketError::InvalidArgument, description, m_proxyLabel + QStringLiteral(": ") + description);
        return;
    }
    onProxyError(SocketError::InvalidArgument, description);
}

void TunnelRelay::onEstablished(const QByteArray &answer, const QByteArray &tunnelBytes)
{
    if (m_proxy != Proxy::Answering)
        return;
    m_answerTimer.stop();
    m_proxy = Proxy::Open;
    Q_EMIT tunnelUp();
    sendHeldClientBytes();
    // Already logged with the answer they came with.
    const QByteArray toClient = m_tellClient ? answer + tunnelBytes : tunnelBytes;
    if (!toClient.isEmpty())
        sendToClient(toClient);
    // Before the answer the end waited: a proxy may take a half-closed
    // request for an abandoned one.
    if (m_clientEnded)
        passOnClientEnd();
}

// The handshake's next leg goes on a new connection (the proxy closes the
// one its 407 came on). The old one is closed, which raises nothing more for
// it; the answer time limit goes on running for the whole handshake.
void TunnelRelay::reconnectProxy(const QByteArray &request)
{
    if (m_proxy != Proxy::Answering)
        return;
    m_nextLeg = request;
    m_proxySocket->close();
    m_proxy = Proxy::Connecting;
    m_proxySocket->connectTo(m_settings.txtProxy(), m_settings.txtProxyPort());
}

// ---- Relaying -------------------------------------------------------------

void TunnelRelay::onProxyData()
{
    const QByteArray chunk = m_proxySocket->getData();
    if (m_stage) {
        if (chunk.isEmpty() || m_proxy == Proxy::Draining || m_proxy == Proxy::Closed)
            return;
        if (m_proxy == Proxy::Answering) {
            m_log->serverData(chunk);
            m_stage->takeProxyData(chunk);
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
    if (m_limits.halfCloseSilence >= 0)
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
    if (m_stage && (m_proxy == Proxy::Connecting || m_proxy == Proxy::Answering)) {
        m_stage->takeProxyEnd();
        return;
    }
    if (m_proxy == Proxy::Draining || m_proxy == Proxy::ProxyEnded)
        return;
    if (m_clientEnded) {
        // The reply to a half-closed client is complete: that ends the client's service.
        finish(Reason::ClientClosed);
        return;
    }
    if (m_carryOnAfterProxyEnd && m_proxy == Proxy::Open) {
        if (!m_handOff) {
            continueAfterProxyEnd();
            return;
        }
        // Moved or not, this engine's tunnel has ended; moved, the pair goes
        // on elsewhere and the closes below find nothing to close.
        m_handOff();
    }
    finish(Reason::ProxyClosed);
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

void TunnelRelay::continueAfterClientEnd(bool clientEndSeen)
{
    m_proxy = Proxy::Open;
    m_clientEnded = clientEndSeen;
    if (clientEndSeen)
        restartSilenceWatch();
}

void TunnelRelay::onProxyError(qint16 number, const QString &description)
{
    const QString message = m_proxyLabel + QStringLiteral(": ") + description;
    if (m_proxy == Proxy::ProxyEnded) {
        // The closing pair's upload can no longer be delivered: both are reset.
        m_held.clear();
        Q_EMIT proxyFailed(message);
        finishClosingPairCut(message);
        return;
    }
    if (m_stage && !m_tellClient) {
        if (m_proxy != Proxy::Closed)
            failProxy(message);
        return;
    }
    tellClientProxyFailed(number, description, message);
}

// The window's way: the client gets one error line and keeps its
// connection; the proxy connection is gone. What the client sends meanwhile
// is read and dropped.
void TunnelRelay::tellClientProxyFailed(qint16 number, const QString &description, const QString &message)
{
    m_answerTimer.stop();
    SecretBytes::wipe(m_nextLeg);
    if (m_stage)
        m_proxySocket->abort();
    m_client->sendData(TunnelMessages::errorReportText(number, description));
    m_proxy = Proxy::Failed;
    // Client bytes held for the tunnel can no longer go anywhere; reading goes on
    // so that further client data is read and discarded.
    m_held.clear();
    m_client->setReadingPaused(false);
    Q_EMIT proxyFailed(message);
    if (m_clientEnded)
        finish(Reason::ClientClosedAfterProxyFailure);
}

void TunnelRelay::failProxy(const QString &message)
{
    failProxyWith(RefusedNumber, message, message);
}

// number and description: the client's error line, when it is told.
void TunnelRelay::failProxyWith(qint16 number, const QString &description, const QString &message)
{
    if (m_proxy == Proxy::Closed || m_proxy == Proxy::Failed)
        return;
    if (m_tellClient && (m_proxy == Proxy::Connecting || m_proxy == Proxy::Answering)) {
        tellClientProxyFailed(number, description, message);
        return;
    }
    Q_EMIT proxyFailed(message);
    finish(Reason::ProxyFailed, message);
}

void TunnelRelay::onClientProgress(qint64 stillQueued)
{
    if (m_proxy == Proxy::Draining) {
        m_drainTimer.start();
        finishIfDrained();
        return;
    }
    // A half-closed client that is still taking its reply is not silent.
    if (m_clientEnded)
        restartSilenceWatch();
    resumeIfDrained(*m_proxySocket, *m_toClientQueue, stillQueued);
}

void TunnelRelay::onProxyProgress(qint64 stillQueued)
{
    if (m_proxy == Proxy::Draining) {
        m_drainTimer.start();
        finishIfDrained();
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

void TunnelRelay::finishClosingPairCut(const QString &message)
{
    m_halfCloseTimer.stop();
    m_client->abort();
    m_proxySocket->abort();
    complete(Reason::ProxyFailed, message);
}

// ---- Ending ---------------------------------------------------------------

TunnelRelay::Endings TunnelRelay::endingsFor(Reason reason) const
{
    using E = ByteChannel::Ending;
    switch (reason) {
    case Reason::ClientClosed:
    case Reason::ProxyClosed:
    case Reason::ClientClosedAfterProxyFailure:
    case Reason::Stopped:
        return {E::Graceful, E::Graceful};
    case Reason::ClientFailed:
        // The window hands the proxy connection to its lingering close; a
        // program that delivers itself cuts it, since the destination's bytes
        // can no longer reach anyone. (The broken client has nothing left to
        // deliver either way.)
        return {E::Graceful, m_deliverBeforeClosing ? E::Abort : E::Graceful};
    case Reason::ProxyFailed:
        return {m_clientEndingOnProxyFailure, E::Abort};
    case Reason::HalfCloseSilence:
    case Reason::GivenUp:
    case Reason::ProgramEnding:
        return {E::Abort, E::Abort};
    }
    return {E::Abort, E::Abort};
}

void TunnelRelay::finish(Reason reason, const QString &message)
{
    const Endings how = endingsFor(reason);
    if (m_proxy == Proxy::Draining) {
        // Only a harder end overrides a drain under way.
        if (how.client == ByteChannel::Ending::Abort) {
            m_client->abort();
            m_proxySocket->abort();
            complete(reason, message);
        } else if (how.proxy == ByteChannel::Ending::Abort) {
            if (!std::exchange(m_proxyAborted, true))
                m_proxySocket->abort();
            m_drainReason = reason;
            m_drainMessage = message;
            finishIfDrained();
        }
        return;
    }
    m_halfCloseTimer.stop();
    m_answerTimer.stop();
    m_held.clear();
    SecretBytes::wipe(m_nextLeg);
    m_clientEnded = false;
    const bool drain = m_deliverBeforeClosing && m_carrying
                       && (how.client == ByteChannel::Ending::Graceful || how.proxy == ByteChannel::Ending::Graceful);
    if (!drain) {
        // Client first, then proxy, wherever it is used.
        how.client == ByteChannel::Ending::Graceful ? m_client->close() : m_client->abort();
        how.proxy == ByteChannel::Ending::Graceful ? m_proxySocket->close() : m_proxySocket->abort();
        complete(reason, message);
        return;
    }
    // Deliver first: nothing more is read, what is queued goes out, then both close.
    m_proxy = Proxy::Draining;
    m_drainReason = reason;
    m_drainMessage = message;
    m_proxyAborted = how.proxy == ByteChannel::Ending::Abort;
    m_client->setReadingPaused(true);
    if (m_proxyAborted)
        m_proxySocket->abort();
    else
        m_proxySocket->setReadingPaused(true);
    m_drainTimer.start();
    finishIfDrained();
}

void TunnelRelay::finishIfDrained()
{
    if (m_client->bytesToWrite() > 0 || (!m_proxyAborted && m_proxySocket->bytesToWrite() > 0))
        return;
    m_client->close();
    if (!m_proxyAborted)
        m_proxySocket->close();
    complete(m_drainReason, m_drainMessage);
}

void TunnelRelay::onDrainStalled()
{
    const QString stalled = m_client->bytesToWrite() > 0 ? m_clientLabel : m_proxyLabel;
    m_client->abort();
    m_proxySocket->abort();
    complete(Reason::GivenUp, stalled + QStringLiteral(" took nothing for %1 s").arg(m_limits.drainStall / 1000));
}

void TunnelRelay::complete(Reason reason, const QString &message)
{
    m_drainTimer.stop();
    m_proxy = Proxy::Closed;
    m_lastReason = reason;
    // What the closed streams still deliver is the closing budget's now.
    m_toProxyQueue->update(0);
    m_toClientQueue->update(0);
    const bool carried = std::exchange(m_carrying, false);
    Q_EMIT ended(reason, message);
    if (carried)
        Q_EMIT tunnelEnded(reason, m_clientToProxy, m_proxyToClient);
}
