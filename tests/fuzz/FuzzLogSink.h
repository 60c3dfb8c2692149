#pragma once

#include "TunnelLogSink.h"

#include <functional>
#include <vector>

// The session's log: every moment goes to a check of the harness first (which
// looks at the sockets at that very moment: was the chunk forwarded before it
// was logged?), then on to the traffic logs under test, if any.
class FuzzLogSink final : public TunnelLogSink {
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

    void setCheck(Check check) { m_check = std::move(check); }
    void forwardTo(std::vector<TunnelLogSink *> logs) { m_forward = std::move(logs); }

    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

private:
    void check(const Report &report);

    Check m_check;
    std::vector<TunnelLogSink *> m_forward;
};
