#pragma once

#include "TunnelLogSink.h"

#include <QtGlobal>

class TrafficLog;

// One of several tunnels at once, as the traffic log sees it: its moments go
// into the one shared log, each entry numbered with the tunnel's number (see
// LogEntryFormat), the connection entry's ID being that number whatever
// request ID it is given. A tunnel whose connection entry was written always
// gets its stop entry, once: at tunnelStopped(), or when this object goes
// without it (the tunnel ended any other way). Made by TrafficLog::tunnelLog();
// it goes before the log does.
class NumberedTunnelLog final : public TunnelLogSink {
public:
    NumberedTunnelLog(TrafficLog &log, qint32 number);
    ~NumberedTunnelLog() override;
    NumberedTunnelLog(const NumberedTunnelLog &) = delete;
    NumberedTunnelLog &operator=(const NumberedTunnelLog &) = delete;

    qint32 number() const { return m_number; }

    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

private:
    TrafficLog &m_log;
    const qint32 m_number;
    // The connection entry is written and the stop entry is not yet.
    bool m_open = false;
};
