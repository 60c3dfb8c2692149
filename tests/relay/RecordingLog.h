#pragma once

#include "Journal.h"
#include "TunnelLogSink.h"

// Writes each log moment into the journal ("Log.clientAccepted host ip id",
// "Log.clientData <bytes>"), in line with the socket steps around it.
class RecordingLog final : public TunnelLogSink {
public:
    explicit RecordingLog(Journal &journal) : m_journal(journal) {}

    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

private:
    Journal &m_journal;
};
