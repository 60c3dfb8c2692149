/*
 * Turns each log call into a journal entry, then a Report for the installed check, then the same
 * call on the forwarded sinks, in that order. The check therefore sees the sockets before a
 * forwarded log can act on the moment.
 */
#include "FuzzLogSink.h"

#include "FuzzJournal.h"

void FuzzLogSink::check(const Report &report)
{
    // Calling an empty std::function would throw, so without a check the moment just goes on to
    // the forwarded sinks.
    if (m_check)
        m_check(report);
}

void FuzzLogSink::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    FuzzJournal::note("Log", "clientAccepted", requestId);
    check({Moment::ClientAccepted, {}, remoteHost, remoteHostIP, requestId});
    for (TunnelLogSink *log : m_forward)
        log->clientAccepted(remoteHost, remoteHostIP, requestId);
}

void FuzzLogSink::tunnelStarted()
{
    FuzzJournal::note("Log", "tunnelStarted");
    check({Moment::TunnelStarted, {}, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->tunnelStarted();
}

void FuzzLogSink::clientData(const QByteArray &chunk)
{
    FuzzJournal::note("Log", "clientData", chunk.size());
    check({Moment::ClientData, chunk, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->clientData(chunk);
}

void FuzzLogSink::serverData(const QByteArray &chunk)
{
    FuzzJournal::note("Log", "serverData", chunk.size());
    check({Moment::ServerData, chunk, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->serverData(chunk);
}

void FuzzLogSink::tunnelStopped()
{
    FuzzJournal::note("Log", "tunnelStopped");
    check({Moment::TunnelStopped, {}, {}, {}, 0});
    for (TunnelLogSink *log : m_forward)
        log->tunnelStopped();
}
