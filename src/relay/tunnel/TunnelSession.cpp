#include "TunnelSession.h"

#include "NullTunnelLog.h"
#include "PortText.h"
#include "ReasonTable.h"
#include "TunnelMessages.h"

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent)
    : TunnelSession(settings, log, WinsockIn::createTcp(), EventSocket::createTcp(), parent)
{
}

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, WinsockIn *winsockIn,
                             EventSocket *winsockOut, QObject *parent)
    : QObject(parent), m_settings(settings), m_log(log ? log : &NullTunnelLog::instance()), m_in(winsockIn),
      m_out(winsockOut)
{
    m_in->setParent(this);
    m_out->setParent(this);
    m_listenRetryTimer.setSingleShot(true);
    m_listenRetryTimer.setInterval(m_policy.limits.listenRetry);
    connect(&m_listenRetryTimer, &QTimer::timeout, this, &TunnelSession::listenAgain);
    connect(m_in, &WinsockIn::connectionRequest, this, &TunnelSession::onConnectionRequest);
    connect(m_in, &WinsockIn::clientRefused, this, [this](const ClientRefusal &refusal) {
        Q_EMIT clientRefused(quint16(m_in->localPort()), refusal);
    });
    setClosingBudget(&m_ownBudget);
}

void TunnelSession::setClosingBudget(ClosingBudget *budget)
{
    disconnect(m_budget, &ClosingBudget::allEnded, this, &TunnelSession::checkCarriedDelivered);
    m_budget = budget ? budget : &m_ownBudget;
    connect(m_budget, &ClosingBudget::allEnded, this, &TunnelSession::checkCarriedDelivered);
    m_policy.closingBudget = m_budget;
    m_in->setClosingBudget(m_budget);
    m_out->setClosingBudget(m_budget);
}

void TunnelSession::setKeepListening(bool on, EventListener *listener)
{
    m_keepListening = on;
    if (!on || m_listener)
        return;
    m_listener = listener ? listener : EventListener::createTcp();
    m_listener->setParent(this);
    m_listener->setTimeLimits(m_policy.limits);
    // The same users as the window's listener: another user's client is reset
    // by the listener itself, before a request, so it never takes the slot.
    m_listener->setClientUsers(m_clientUsers);
    connect(m_listener, &EventListener::connectionRequest, this, &TunnelSession::onListenerRequest);
    connect(m_listener, &EventListener::clientRefused, this, [this](const ClientRefusal &refusal) {
        Q_EMIT clientRefused(quint16(m_listener->localPort()), refusal);
    });
}

void TunnelSession::setLog(TunnelLogSink *log)
{
    m_log = log ? log : &NullTunnelLog::instance();
}

void TunnelSession::setClientUsers(EventListener::ClientUsers users)
{
    m_clientUsers = users;
    m_in->setClientUsers(users);
    if (m_listener)
        m_listener->setClientUsers(users);
}

void TunnelSession::setPolicy(const TunnelPolicy &policy)
{
    m_policy = policy;
    m_policy.closingBudget = m_budget;
    setTimeLimits(policy.limits);
}

void TunnelSession::setTimeLimits(const TimeLimits &limits)
{
    m_policy.limits = limits;
    m_ownBudget.setLimits(limits);
    m_listenRetryTimer.setInterval(limits.listenRetry);
    m_in->setTimeLimits(limits);
    m_out->setTimeLimits(limits);
    if (m_listener)
        m_listener->setTimeLimits(limits);
}

void TunnelSession::setConnectTimeout(int milliseconds)
{
    m_policy.limits.connectTimeout = milliseconds;
    m_out->setConnectTimeout(milliseconds);
}

void TunnelSession::setHalfCloseIdleTimeout(int milliseconds)
{
    m_policy.limits.halfCloseSilence = milliseconds;
}

// Giving up on the tunnel: both end with a reset, so neither peer takes a cut
// stream for a complete one.
void TunnelSession::abortBoth()
{
    m_listenRetryTimer.stop();
    finishTunnel(Reason::ProgramEnding);
}

void TunnelSession::startListening(const QString &listenPortText)
{
    m_tunnelFlag = 0;
    m_listenRetryTimer.stop();
    finishTunnel(Reason::Stopped);
    const auto port = parsePortText(listenPortText);
    if (!port) {
        Q_EMIT listeningFailed(listenPortText, QStringLiteral("not a port number from 1 to 65535"));
        return;
    }
    m_waitingRequest = 0;
    SocketError err;
    if (m_listener) {
        m_listener->setLocalPort(*port);
        err = m_listener->listen();
    } else {
        m_in->setLocalPort(*port);
        err = m_in->listen();
    }
    if (err)
        Q_EMIT listeningFailed(listenPortText, err.description);
}

void TunnelSession::stopAll()
{
    m_listenRetryTimer.stop();
    finishTunnel(Reason::Stopped);
}

void TunnelSession::finishTunnel(Reason reason)
{
    m_lastReason = reason;
    if (m_tunnel && m_tunnel->carriesClient()) {
        m_tunnel->finish(reason);
        return;
    }
    // No tunnel: both sockets end all the same (a listener stops listening).
    const ReasonTable::Endings how = ReasonTable::endings(reason, m_policy);
    how.client == ByteChannel::Ending::Graceful ? m_in->close() : m_in->abort();
    how.proxy == ByteChannel::Ending::Graceful ? m_out->close() : m_out->abort();
}

void TunnelSession::listenAgain()
{
    // A listener of its own never stopped.
    if (m_listener)
        return;
    const SocketError err = m_in->listen();
    if (!err) {
        if (std::exchange(m_listeningPaused, false))
            Q_EMIT listeningResumed(quint16(m_in->localPort()));
        return;
    }
    // Out of descriptors is passing: they come back as connections end. Any
    // other failure needs the user. Meanwhile the kernel refuses clients on
    // the port: that is told once, not left for them alone to find.
    if (err.number == SocketError::TooManyOpenFiles) {
        if (!std::exchange(m_listeningPaused, true))
            Q_EMIT listeningPaused(quint16(m_in->localPort()), err.description);
        m_listenRetryTimer.start();
    } else {
        Q_EMIT listeningFailed(QString::number(m_in->localPort()), err.description);
    }
}

void TunnelSession::onConnectionRequest(qint32 requestId)
{
    m_in->close();
    m_in->accept(requestId);
    serveAcceptedClient(requestId);
}

void TunnelSession::onListenerRequest(qint32 requestId)
{
    m_waitingRequest = 0;
    if (m_tunnel && m_tunnel->carriesClient()) {
        // Another client is still connected: turned away before anything is
        // read, sent or logged.
        if (!m_in->peerHasEnded()) {
            m_listener->refuse(requestId);
            return;
        }
        // The one before has ended its stream: it frees the slot, and its
        // pair carries on by itself.
        if (m_tunnel->proxyHasFailed()) {
            m_tunnel->finish(Reason::ClientClosedAfterProxyFailure);
        } else if (!m_tunnel->isOpen() || !handOffTunnel()) {
            // Its proxy connection is still being made: the new client waits
            // (in the listener's backlog, not refused) until it is open.
            m_waitingRequest = requestId;
            return;
        } else {
            m_tunnel = nullptr;
            m_lastReason = Reason::ClientClosed;
            m_in->close();
            m_out->close();
            onTunnelEnded(Reason::ClientClosed);
        }
    }
    m_in->carry(m_listener->take(requestId));
    serveAcceptedClient(requestId);
}

void TunnelSession::retryWaitingClient()
{
    if (m_waitingRequest != 0)
        onListenerRequest(m_waitingRequest);
}

void TunnelSession::serveAcceptedClient(qint32 requestId)
{
    if (m_policy.tellClient)
        m_in->sendData(TunnelMessages::greetingText());
    auto *tunnel = new TunnelRelay(m_settings, m_in, m_out, m_log, m_policy, this);
    m_tunnel = tunnel;
    connect(tunnel, &TunnelRelay::requestSent, this, [this] { m_tunnelFlag = 1; });
    connect(tunnel, &TunnelRelay::tunnelUp, this, &TunnelSession::tunnelUp);
    // A closing pair's failure is told as well (its upload was cut off).
    connect(tunnel, &TunnelRelay::proxyFailed, this, &TunnelSession::proxyFailed);
    connect(tunnel, &TunnelRelay::letGo, this, [this, tunnel](Reason reason) {
        if (tunnel != m_tunnel)
            return;
        // The engine carries the pair on by itself: the session's sockets
        // are free, and the window's steps go on as after any end.
        m_tunnel = nullptr;
        m_lastReason = reason;
        m_in->close();
        m_out->close();
        onTunnelEnded(reason);
    });
    connect(tunnel, &TunnelRelay::ended, this, [this, tunnel](const TunnelEnd &end) { onTrueEnd(tunnel, end); });
    tunnel->setHandOff([this] { return handOffTunnel(); });
    // A client waiting for the one before it: that one may be handed on once
    // its tunnel is open, or ended once its proxy has failed or it has ended.
    connect(tunnel, &TunnelRelay::tunnelUp, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    connect(tunnel, &TunnelRelay::proxyFailed, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    connect(tunnel, &TunnelRelay::ended, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    tunnel->connectProxy();
    m_log->clientAccepted(m_in->remoteHost(), m_in->remoteHostIP(), requestId);
    Q_EMIT clientAccepted(m_in->remoteHostIP(), m_in->remotePort());
}

void TunnelSession::onTrueEnd(TunnelRelay *tunnel, const TunnelEnd &end)
{
    tunnel->deleteLater();
    if (tunnel != m_tunnel) {
        // A closing pair: it leaves the budget, delivered or not, on its own.
        Q_EMIT tunnelEnded(end);
        return;
    }
    // A peer of the tunnel was cut off with a reset on the session's sockets.
    if (ReasonTable::of(end.reason).cutOff)
        m_budget->countGivenUp();
    m_tunnel = nullptr;
    m_lastReason = end.reason;
    onTunnelEnded(end.reason);
    Q_EMIT tunnelEnded(end);
    // Its graceful closes are members by now: the last of them raises allEnded.
    checkCarriedDelivered();
}

// What comes after each end of a tunnel (the engine has closed both sides,
// or carries them on apart from the session's sockets).
void TunnelSession::onTunnelEnded(Reason reason)
{
    m_listenRetryTimer.stop();
    const ReasonTable::AfterEnd after = ReasonTable::of(reason).after;
    // The proxy side closed first: listen again on the same port at once.
    if (after == ReasonTable::AfterEnd::ListenAgain)
        listenAgain();
    if (ReasonTable::logsStop(reason, m_policy))
        m_log->tunnelStopped();
    if (after == ReasonTable::AfterEnd::ListenAgain)
        m_tunnelFlag = 0;
    else if (after == ReasonTable::AfterEnd::ClientServiceEnds)
        endClientService();
}

bool TunnelSession::handOffTunnel()
{
    return m_tunnel->moveDetached(m_in->detach(this), *m_out, this);
}

void TunnelSession::endClientService()
{
    if (m_keepListening) {
        m_tunnelFlag = 0;
        listenAgain();
    } else {
        Q_EMIT serviceEnded();
    }
}

void TunnelSession::awaitClosing()
{
    m_awaitingClosing = true;
    // From the loop: the ends of this very step are counted first.
    QMetaObject::invokeMethod(this, &TunnelSession::checkCarriedDelivered, Qt::QueuedConnection);
}

void TunnelSession::checkCarriedDelivered()
{
    if (!m_awaitingClosing || (m_tunnel && m_tunnel->carriesClient()) || m_budget->memberCount() > 0)
        return;
    m_awaitingClosing = false;
    Q_EMIT carriedDelivered(m_budget->givenUp() == 0);
}
