/*
 * Passes each log call through record(), which writes the journal line and runs the check, and
 * then repeats the call on the forwarded logs in their given order. Journal and logs are held by
 * plain pointer and not owned, so they must outlive their use here.
 */
#include "RecordingLog.h"

namespace {

QString journalText(const RecordingLog::Report &report)
{
    using Moment = RecordingLog::Moment;
    switch (report.moment) {
    case Moment::ClientAccepted:
        return QStringLiteral("Log.clientAccepted %1 %2 %3")
            .arg(report.remoteHost, report.remoteHostIP)
            .arg(report.requestId);
    case Moment::TunnelStarted:
        return QStringLiteral("Log.tunnelStarted");
    case Moment::ClientData:
        return QStringLiteral("Log.clientData ") + Journal::bytesText(report.chunk);
    case Moment::ServerData:
        return QStringLiteral("Log.serverData ") + Journal::bytesText(report.chunk);
    case Moment::TunnelStopped:
        return QStringLiteral("Log.tunnelStopped");
    }
    // Reached only by a value outside the enum; a new Moment needs its own case above.
    return {};
}

} // namespace

// The journal comes first, so anything the check adds to it stands after the moment that caused
// it.
void RecordingLog::record(const Report &report)
{
    if (m_journal)
        m_journal->add(journalText(report));
    if (m_check)
        m_check(report);
}

void RecordingLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    record({Moment::ClientAccepted, {}, remoteHost, remoteHostIP, requestId});
    for (TunnelLogSink *log : m_forward)
        log->clientAccepted(remoteHost, remoteHostIP, requestId);
}

void RecordingLog::tunnelStarted()
{
    record({Moment::TunnelStarted, {}, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->tunnelStarted();
}

void RecordingLog::clientData(const QByteArray &chunk)
{
    record({Moment::ClientData, chunk, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->clientData(chunk);
}

void RecordingLog::serverData(const QByteArray &chunk)
{
    record({Moment::ServerData, chunk, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->serverData(chunk);
}

void RecordingLog::tunnelStopped()
{
    record({Moment::TunnelStopped, {}, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->tunnelStopped();
}
