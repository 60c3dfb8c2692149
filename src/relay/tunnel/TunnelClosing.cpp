#include "TunnelClosing.h"

#include <utility>

namespace {

// What a channel still owes its peer: queued, or with a socket also written
// and not yet acknowledged.
qint64 owedBy(const ByteChannel *channel)
{
    if (const auto *socket = qobject_cast<const EventSocket *>(channel))
        return socket->unacknowledgedBytes();
    return channel->bytesToWrite();
}

// A graceful end closes the stream after what it has queued; any other
// resets it, and what it still owed its peer is counted in owed.
void endStream(ByteChannel *channel, ByteChannel::Ending how, qint64 &owed)
{
    if (how == ByteChannel::Ending::Graceful) {
        channel->close();
        return;
    }
    owed += owedBy(channel);
    channel->abort();
}

} // namespace

TunnelClosing::TunnelClosing(int drainStallMs, const QString &clientLabel, const QString &proxyLabel,
                             QObject *parent)
    : QObject(parent), m_drainStallMs(drainStallMs), m_clientLabel(clientLabel), m_proxyLabel(proxyLabel)
{
    m_drainTimer.setSingleShot(true);
    m_drainTimer.setInterval(drainStallMs);
    connect(&m_drainTimer, &QTimer::timeout, this, &TunnelClosing::onStalled);
}

void TunnelClosing::setChannels(ByteChannel *client, EventSocket *proxy)
{
    m_client = client;
    m_proxy = proxy;
}

void TunnelClosing::close(Reason reason, const QString &message, const ReasonTable::Endings &how, bool drain)
{
    using Ending = ByteChannel::Ending;
    // A client whose stream broke took none of what it still owed, however
    // its side is closed now.
    if (reason == Reason::ClientFailed && how.client == Ending::Graceful && m_client)
        m_owedToClient += owedBy(m_client);
    if (m_draining) {
        // Only a harder end overrides a drain under way.
        if (how.client == Ending::Abort) {
            m_draining = false;
            m_drainTimer.stop();
            endClient(Ending::Abort);
            if (!std::exchange(m_proxyAborted, true))
                endProxy(Ending::Abort);
            Q_EMIT closed(reason, message);
        } else if (how.proxy == Ending::Abort) {
            if (!std::exchange(m_proxyAborted, true))
                endProxy(Ending::Abort);
            m_reason = reason;
            m_message = message;
            closeIfDrained();
        }
        return;
    }
    if (!drain) {
        // Client first, then proxy, wherever it is used.
        endClient(how.client);
        endProxy(how.proxy);
        Q_EMIT closed(reason, message);
        return;
    }
    // Deliver first: nothing more is read, what is queued goes out, then both close.
    m_draining = true;
    m_reason = reason;
    m_message = message;
    m_proxyAborted = how.proxy == Ending::Abort;
    m_client->setReadingPaused(true);
    if (m_proxyAborted)
        endProxy(Ending::Abort);
    else
        m_proxy->setReadingPaused(true);
    m_drainTimer.start();
    closeIfDrained();
}

void TunnelClosing::takeProgress()
{
    if (!m_draining)
        return;
    m_drainTimer.start();
    closeIfDrained();
}

void TunnelClosing::endClient(ByteChannel::Ending how)
{
    endStream(m_client, how, m_owedToClient);
}

void TunnelClosing::endProxy(ByteChannel::Ending how)
{
    endStream(m_proxy, how, m_owedToProxy);
}

void TunnelClosing::closeIfDrained()
{
    if (m_client->bytesToWrite() > 0 || (!m_proxyAborted && m_proxy->bytesToWrite() > 0))
        return;
    m_draining = false;
    m_drainTimer.stop();
    m_client->close();
    if (!m_proxyAborted)
        m_proxy->close();
    Q_EMIT closed(m_reason, m_message);
}

void TunnelClosing::onStalled()
{
    const QString stalled = m_client->bytesToWrite() > 0 ? m_clientLabel : m_proxyLabel;
    using Ending = ByteChannel::Ending;
    close(Reason::GivenUp, stalled + QStringLiteral(" took nothing for %1 s").arg(m_drainStallMs / 1000),
          {Ending::Abort, Ending::Abort}, true);
}
