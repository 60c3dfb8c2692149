#include "NumberedTunnelLog.h"

#include "TrafficLog.h"

NumberedTunnelLog::NumberedTunnelLog(TrafficLog &log, qint32 number) : m_log(log), m_number(number) {}

NumberedTunnelLog::~NumberedTunnelLog()
{
    tunnelStopped();
}

void NumberedTunnelLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32)
{
    m_log.clientAccepted(m_number, remoteHost, remoteHostIP);
    m_open = true;
}

void NumberedTunnelLog::tunnelStarted()
{
    m_log.tunnelStarted(m_number);
}

void NumberedTunnelLog::clientData(const QByteArray &chunk)
{
    m_log.clientData(m_number, chunk);
}

void NumberedTunnelLog::serverData(const QByteArray &chunk)
{
    m_log.serverData(m_number, chunk);
}

void NumberedTunnelLog::tunnelStopped()
{
    if (!m_open)
        return;
    m_open = false;
    m_log.tunnelStopped(m_number);
}
