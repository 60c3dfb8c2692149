#include "TunnelSession.h"

#include "ClosingPair.h"
#include "ClosingTally.h"
#include "NullTunnelLog.h"
#include "PortText.h"
#include "TunnelMessages.h"

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent)
    : TunnelSession(settings, log, WinsockIn::createTcp(), EventSocket::createTcp(), parent)
{
}

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, WinsockIn *winsockIn,
                             EventSocket *winsockOut, QObject *parent)
    : QObject(parent), m_settings(settings), m_log(log ? log : &NullTunnelLog::instance()), m_in(winsockIn), m_out(winsockOut),
      m_relay(settings, winsockIn, winsockOut, m_log)
{
    m_in->setParent(this);
    m_out->setParent(this);
    m_relay.setTimeLimits(m_limits);
    m_listenRetryTimer.setSingleShot(true);
    m_listenRetryTimer.setInterval(m_limits.listenRetry);
    connect(&m_listenRetryTimer, &QTimer::timeout, this, &TunnelSession::listenAgain);
    connect(m_in, &WinsockIn::connectionRequest, this, &TunnelSession::onConnectionRequest);
    connect(m_in, &WinsockIn::clientRefused, this, [this](const ClientRefusal &refusal) {
        Q_EMIT clientRefused(quint16(m_in->localPort()), refusal);
    });
    connect(&m_relay, &TunnelRelay::requestSent, this, [this] { m_tunnelFlag = 1; });
    connect(&m_relay, &TunnelRelay::ended, this, &TunnelSession::onTunnelEnded);
    m_relay.setCarryOnAfterProxyEnd(true, [this] { return handOffClosingPair(true); });
    // A client waiting for the one before it: that one may be handed on once
    // its tunnel is open, or ended once its proxy has failed or it has ended.
    connect(&m_relay, &TunnelRelay::tunnelUp, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    connect(&m_relay, &TunnelRelay::proxyFailed, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    connect(&m_relay, &TunnelRelay::ended, this, &TunnelSession::retryWaitingClient, Qt::QueuedConnection);
    connect(&ClosingTally::instance(), &ClosingTally::allEnded, this, &TunnelSession::checkCarriedDelivered);
}

void TunnelSession::setKeepListening(bool on, EventListener *listener)
{
    m_keepListening = on;
    if (!on || m_listener)
        return;
    m_listener = listener ? listener : EventListener::createTcp();
    m_listener->setParent(this);
    m_listener->setTimeLimits(m_limits);
    // The same users as the window's listener: another user's client is reset
    // by the listener itself, before a request, so it never takes the slot.
    m_listener->setClientUsers(m_clientUsers);
    connect(m_listener, &EventListener::connectionRequest, this, &TunnelSession::onListenerRequest);
    connect(m_listener, &EventListener::clientRefused, this, [this](const ClientRefusal &refusal) {
        Q_EMIT clientRefused(quint16(m_listener->localPort()), refusal);
    });
}

void TunnelSession::setClientUsers(EventListener::ClientUsers users)
{
    m_clientUsers = users;
    m_in->setClientUsers(users);
    if (m_listener)
        m_listener->setClientUsers(users);
}

void TunnelSession::setProxyStage(std::function<ProxyHandshake *()> makeStage, bool greeting)
{
    m_greeting = greeting;
    m_relay.setProxyStage(std::move(makeStage));
    m_relay.setTellClient(greeting);
    m_relay.setClientEndingOnProxyFailure(ByteChannel::Ending::Abort);
}

void TunnelSession::setLog(TunnelLogSink *log)
{
    m_log = log ? log : &NullTunnelLog::instance();
    m_relay.setLog(m_log);
}

void TunnelSession::setTimeLimits(const TimeLimits &limits)
{
    m_limits = limits;
    m_relay.setTimeLimits(limits);
    m_listenRetryTimer.setInterval(limits.listenRetry);
    m_in->setTimeLimits(limits);
    m_out->setTimeLimits(limits);
    if (m_listener)
        m_listener->setTimeLimits(limits);
}

void TunnelSession::setConnectTimeout(int milliseconds)
{
    m_limits.connectTimeout = milliseconds;
    m_relay.setTimeLimits(m_limits);
    m_out->setConnectTimeout(milliseconds);
}

void TunnelSession::setHalfCloseIdleTimeout(int milliseconds)
{
    m_limits.halfCloseSilence = milliseconds;
    m_relay.setTimeLimits(m_limits);
}

// Giving up on the tunnel: both end with a reset, so neither peer takes a cut
// stream for a complete one.
void TunnelSession::abortBoth()
{
    m_listenRetryTimer.stop();
    m_relay.finish(Reason::ProgramEnding);
}

void TunnelSession::startListening(const QString &listenPortText)
{
    m_tunnelFlag = 0;
    m_listenRetryTimer.stop();
    m_relay.finish(Reason::Stopped);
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
    m_relay.finish(Reason::Stopped);
}

void TunnelSession::listenAgain()
{
    // A listener of its own never stopped.
    if (m_listener)
        return;
    const SocketError err = m_in->listen();
    if (!err)
        return;
    // Out of descriptors is passing: they come back as connections end. Any
    // other failure needs the user.
    if (err.number == SocketError::TooManyOpenFiles)
        m_listenRetryTimer.start();
    else
        Q_EMIT listeningFailed(QString::number(m_in->localPort()), err.description);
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
    if (m_relay.carriesClient()) {
        // Another client is still connected: turned away before anything is
        // read, sent or logged.
        if (!m_in->peerHasEnded()) {
            m_listener->refuse(requestId);
            return;
        }
        // The one before has ended its stream: it frees the slot, and its
        // pair carries on by itself.
        if (m_relay.proxyHasFailed()) {
            m_relay.finish(Reason::ClientClosedAfterProxyFailure);
        } else if (!m_relay.isOpen() || !handOffClosingPair(false)) {
            // Its proxy connection is still being made: the new client waits
            // (in the listener's backlog, not refused) until it is open.
            m_waitingRequest = requestId;
            return;
        } else {
            m_relay.finish(Reason::ClientClosed);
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
    if (m_greeting)
        m_in->sendData(TunnelMessages::greetingText());
    m_relay.connectProxy();
    m_log->clientAccepted(m_in->remoteHost(), m_in->remoteHostIP(), requestId);
    Q_EMIT clientAccepted(m_in->remoteHostIP(), m_in->remotePort());
}

// What comes after each end of a tunnel (the engine has closed both sides).
namespace {

// Ends after which a peer was cut off with a reset, so something it was owed
// may not have reached it. (Stopping is the user's choice, not a give-up.)
bool cutOff(TunnelRelay::Reason reason)
{
    using Reason = TunnelRelay::Reason;
    switch (reason) {
    case Reason::ClientFailed:
    case Reason::ProxyFailed:
    case Reason::HalfCloseSilence:
    case Reason::GivenUp:
        return true;
    case Reason::ClientClosed:
    case Reason::ProxyClosed:
    case Reason::ClientClosedAfterProxyFailure:
    case Reason::Stopped:
    case Reason::ProgramEnding:
        return false;
    }
    return true;
}

} // namespace

void TunnelSession::onTunnelEnded(Reason reason)
{
    m_listenRetryTimer.stop();
    if (cutOff(reason))
        ++m_givenUp;
    switch (reason) {
    case Reason::ProxyClosed:
        // The proxy side closed first: listen again on the same port at once.
        listenAgain();
        m_log->tunnelStopped();
        m_tunnelFlag = 0;
        return;
    case Reason::ClientClosed:
    case Reason::ClientFailed:
    case Reason::ClientClosedAfterProxyFailure:
    case Reason::HalfCloseSilence:
        endClientService();
        return;
    case Reason::ProxyFailed:
        // Only with a plain forwarded port: the client was reset.
        endClientService();
        return;
    case Reason::Stopped:
    case Reason::GivenUp:
    case Reason::ProgramEnding:
        return;
    }
}

bool TunnelSession::handOffClosingPair(bool proxyEnded)
{
    EventSocket *client = m_in->detach(this);
    if (!client)
        return false;
    EventSocket *proxy = m_out->detach(this);
    if (!proxy) {
        client->close();
        client->deleteLater();
        return false;
    }
    auto *pair = new TunnelRelay(m_settings, client, proxy, m_log, this);
    pair->setTimeLimits(m_limits);
    client->setParent(pair);
    proxy->setParent(pair);
    connect(pair, &TunnelRelay::ended, this, [this, pair](Reason reason) {
        if (cutOff(reason))
            ++m_givenUp;
        m_closingPairs.removeAll(pair);
        pair->deleteLater();
        // Its graceful closes are counted by now: the last of them raises allEnded.
        checkCarriedDelivered();
    });
    connect(pair, &TunnelRelay::proxyFailed, &m_relay, &TunnelRelay::proxyFailed);
    if (proxyEnded)
        pair->continueAfterProxyEnd();
    else
        pair->continueAfterClientEnd(m_relay.clientHasEnded());
    m_closingPairs.append(pair);
    // One member of the process's closing budget, beside the lingering closes.
    new ClosingPair(pair, client, proxy, m_limits);
    return true;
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
    if (!m_awaitingClosing || m_relay.carriesClient())
        return;
    m_closingPairs.removeAll(nullptr);
    const ClosingTally &tally = ClosingTally::instance();
    if (!m_closingPairs.isEmpty() || tally.open() > 0)
        return;
    m_awaitingClosing = false;
    Q_EMIT carriedDelivered(m_givenUp == 0 && tally.givenUp() == 0);
}
