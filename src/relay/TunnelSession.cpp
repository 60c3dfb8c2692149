#include "TunnelSession.h"

#include "GiveUpRule.h"
#include "LingeringClose.h"
#include "NullTunnelLog.h"
#include "PlainProxyHandshake.h"
#include "PortText.h"
#include "PosixEventSocket.h"
#include "TunnelMessages.h"

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent)
    : TunnelSession(settings, log, new PosixEventSocket, new PosixEventSocket, parent)
{
}

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, EventSocket *winsockIn,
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
    connect(m_in, &EventSocket::connectionRequest, this, &TunnelSession::onConnectionRequest);
    connect(&m_relay, &TunnelRelay::requestSent, this, [this] { m_tunnelFlag = 1; });
    connect(&m_relay, &TunnelRelay::ended, this, &TunnelSession::onTunnelEnded);
    m_relay.setCarryOnAfterProxyEnd(true, [this] { return handOffClosingPair(); });
}

void TunnelSession::setPlainForwarding(bool on)
{
    m_greeting = !on;
    if (on)
        m_relay.setProxyStage([this] { return new PlainProxyHandshake(m_settings); });
    else
        m_relay.setProxyStage({});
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
    m_out->setConnectTimeout(limits.connectTimeout);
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
    m_in->setLocalPort(*port);
    if (const SocketError err = m_in->listen())
        Q_EMIT listeningFailed(listenPortText, err.description);
}

void TunnelSession::stopAll()
{
    m_listenRetryTimer.stop();
    m_relay.finish(Reason::Stopped);
}

void TunnelSession::listenAgain()
{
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
    if (m_greeting)
        m_in->sendData(TunnelMessages::greetingText());
    m_relay.connectProxy();
    m_log->clientAccepted(m_in->remoteHost(), m_in->remoteHostIP(), requestId);
    Q_EMIT clientAccepted(m_in->remoteHostIP());
}

// What comes after each end of a tunnel (the engine has closed both sides).
void TunnelSession::onTunnelEnded(Reason reason)
{
    m_listenRetryTimer.stop();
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

bool TunnelSession::handOffClosingPair()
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
    connect(pair, &TunnelRelay::ended, pair, &QObject::deleteLater);
    connect(pair, &TunnelRelay::proxyFailed, &m_relay, &TunnelRelay::proxyFailed);
    pair->continueAfterProxyEnd();
    m_closingPairs.append(pair);
    keepClosingPairsWithinBudget();
    return true;
}

void TunnelSession::keepClosingPairsWithinBudget()
{
    m_closingPairs.removeAll(nullptr);
    qint64 total = LingeringClose::totalHeldBytes();
    for (const auto &pair : std::as_const(m_closingPairs))
        total += pair->queuedBytes();
    const QList<QPointer<TunnelRelay>> pairs = m_closingPairs;
    for (const auto &pair : pairs) {
        if (total <= GiveUpRule::ClosingBudget)
            return;
        const qint64 held = pair ? pair->queuedBytes() : 0;
        if (held == 0)
            continue;
        pair->finish(Reason::GivenUp);
        total -= held;
    }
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
