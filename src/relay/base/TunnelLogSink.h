#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The five moments the tunnel session reports to the traffic log. Each call
// returns when the entry has been recorded.
class TunnelLogSink {
public:
    virtual ~TunnelLogSink() = default;
    virtual void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) = 0;
    virtual void tunnelStarted() = 0;
    virtual void clientData(const QByteArray &chunk) = 0;
    virtual void serverData(const QByteArray &chunk) = 0;
    virtual void tunnelStopped() = 0;
};
