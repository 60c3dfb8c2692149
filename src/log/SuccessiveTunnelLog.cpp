#include "SuccessiveTunnelLog.h"

#include "TrafficLog.h"

SuccessiveTunnelLog::SuccessiveTunnelLog(TrafficLog &log) : m_log(log) {}

SuccessiveTunnelLog::~SuccessiveTunnelLog() = default;

void SuccessiveTunnelLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    // The tunnel before goes first, with its stop entry if it still lacks one.
    m_tunnel.reset();
    m_tunnel = m_log.tunnelLog(++m_number);
    m_tunnel->clientAccepted(remoteHost, remoteHostIP, requestId);
}

// The session tells a tunnel's moments only after its client was accepted.
void SuccessiveTunnelLog::tunnelStarted()
{
    if (m_tunnel)
        m_tunnel->tunnelStarted();
}

void SuccessiveTunnelLog::clientData(const QByteArray &chunk)
{
    if (m_tunnel)
        m_tunnel->clientData(chunk);
}

void SuccessiveTunnelLog::serverData(const QByteArray &chunk)
{
    if (m_tunnel)
        m_tunnel->serverData(chunk);
}

void SuccessiveTunnelLog::tunnelStopped()
{
    if (m_tunnel)
        m_tunnel->tunnelStopped();
}
