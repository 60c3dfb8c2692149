#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The five moments of a tunnel that the traffic log records: the session
// tells a client's acceptance, the engine the tunnel's start and every chunk,
// the tunnel's owner its stop. Each call hands its entry on in order and
// returns; the file is written behind it (TrafficLog).
class TunnelLogSink {
public:
    virtual ~TunnelLogSink() = default;
    virtual void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) = 0;
    virtual void tunnelStarted() = 0;
    virtual void clientData(const QByteArray &chunk) = 0;
    virtual void serverData(const QByteArray &chunk) = 0;
    virtual void tunnelStopped() = 0;
};
