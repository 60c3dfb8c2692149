#pragma once

#include "TunnelSettings.h"

// The window's five fields as plain texts a test can change at any moment;
// the session reads them when it uses them.
class EditableTunnelSettings final : public TunnelSettings {
public:
    QString proxy;
    QString proxyPort;
    QString dest;
    QString destPort;
    QString listen;

    QString txtProxy() const override { return proxy; }
    QString txtProxyPort() const override { return proxyPort; }
    QString txtDest() const override { return dest; }
    QString txtDestPort() const override { return destPort; }
    QString txtListen() const override { return listen; }
};
