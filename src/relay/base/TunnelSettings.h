#pragma once

#include <QString>

// The five field texts of the window, read at the moment of use, as typed.
class TunnelSettings {
public:
    virtual ~TunnelSettings() = default;
    virtual QString txtProxy() const = 0;
    virtual QString txtProxyPort() const = 0;
    virtual QString txtDest() const = 0;
    virtual QString txtDestPort() const = 0;
    virtual QString txtListen() const = 0;
};
