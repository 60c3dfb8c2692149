#pragma once

#include "Journal.h"
#include "TunnelLogSink.h"

#include <functional>
#include <vector>

// A log that records each moment the session reports: into a journal, if
// given one ("Log.clientAccepted host ip id", "Log.clientData <bytes>"), in
// line with the socket steps around it; to a check, if set (which may look
// at the sockets at that very moment: was the chunk forwarded before it was
// logged?); then on to the logs it forwards to, if any.
class RecordingLog final : public TunnelLogSink {
public:
    enum class Moment { ClientAccepted, TunnelStarted, ClientData, ServerData, TunnelStopped };

    struct Report {
        Moment moment;
        QByteArray chunk;
        QString remoteHost;
        QString remoteHostIP;
        qint32 requestId = 0;
    };

    using Check = std::function<void(const Report &)>;

    RecordingLog() = default;
    explicit RecordingLog(Journal &journal) : m_journal(&journal) {}

    void setCheck(Check check) { m_check = std::move(check); }
    void forwardTo(std::vector<TunnelLogSink *> logs) { m_forward = std::move(logs); }

    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

private:
    void record(const Report &report);

    Journal *m_journal = nullptr;
    Check m_check;
    std::vector<TunnelLogSink *> m_forward;
};
