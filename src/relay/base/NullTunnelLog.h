#pragma once

#include "TunnelLogSink.h"

// Records nothing: for a session that runs without a traffic log.
class NullTunnelLog final : public TunnelLogSink {
public:
    void clientAccepted(const QString &, const QString &, qint32) override {}
    void tunnelStarted() override {}
    void clientData(const QByteArray &) override {}
    void serverData(const QByteArray &) override {}
    void tunnelStopped() override {}

    static NullTunnelLog &instance();
};
