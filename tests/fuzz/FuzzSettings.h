#pragma once

#include "TunnelSettings.h"

// The window's fields as plain members the harness edits between events. The
// host names end in .invalid, so nothing could ever reach them.
class FuzzSettings final : public TunnelSettings {
public:
    QString proxy = QStringLiteral("proxy.invalid");
    QString proxyPort = QStringLiteral("3128");
    QString dest = QStringLiteral("dest.invalid");
    QString destPort = QStringLiteral("443");
    QString listen = QStringLiteral("1080");

    QString txtProxy() const override { return proxy; }
    QString txtProxyPort() const override { return proxyPort; }
    QString txtDest() const override { return dest; }
    QString txtDestPort() const override { return destPort; }
    QString txtListen() const override { return listen; }
};
