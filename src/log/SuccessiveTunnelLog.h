#pragma once

#include "TunnelLogSink.h"

#include <QtGlobal>

#include <memory>

class TrafficLog;

// One sink for tunnels that come one after another (a listener that serves
// one client at a time and listens again), numbering them in the shared log
// as several tunnels at once are numbered: each connection entry begins the
// next number (1, 2, 3 ...), and the tunnel before it, if it was not told to
// stop, gets its stop entry then. The last one gets it when this object goes,
// which is before the log does.
class SuccessiveTunnelLog final : public TunnelLogSink {
public:
    explicit SuccessiveTunnelLog(TrafficLog &log);
    ~SuccessiveTunnelLog() override;
    SuccessiveTunnelLog(const SuccessiveTunnelLog &) = delete;
    SuccessiveTunnelLog &operator=(const SuccessiveTunnelLog &) = delete;

    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

private:
    TrafficLog &m_log;
    qint32 m_number = 0;
    // The current tunnel's sink; none before the first client.
    std::unique_ptr<TunnelLogSink> m_tunnel;
};
