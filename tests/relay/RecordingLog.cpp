/*
 * Turns each call of the log interface into one line of the shared journal, added during the call
 * itself, so its place among the other entries shows when the session logged it. Data chunks are
 * rendered through Journal::bytesText().
 */
#include "RecordingLog.h"

void RecordingLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    m_journal.add(QStringLiteral("Log.clientAccepted %1 %2 %3").arg(remoteHost, remoteHostIP).arg(requestId));
}

void RecordingLog::tunnelStarted()
{
    m_journal.add(QStringLiteral("Log.tunnelStarted"));
}

void RecordingLog::clientData(const QByteArray &chunk)
{
    m_journal.add(QStringLiteral("Log.clientData ") + Journal::bytesText(chunk));
}

void RecordingLog::serverData(const QByteArray &chunk)
{
    m_journal.add(QStringLiteral("Log.serverData ") + Journal::bytesText(chunk));
}

void RecordingLog::tunnelStopped()
{
    m_journal.add(QStringLiteral("Log.tunnelStopped"));
}
