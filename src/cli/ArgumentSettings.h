#pragma once

#include "RelayOptions.h"
#include "TunnelSettings.h"

// The tunnel session's five texts, taken from the command line instead of the
// window's fields: fixed for the whole run.
class ArgumentSettings final : public TunnelSettings {
public:
    explicit ArgumentSettings(const RelayOptions &options) : m_options(options) {}

    QString txtProxy() const override { return m_options.proxy.host; }
    QString txtProxyPort() const override { return m_options.proxy.portText(); }
    // In brackets for an IPv6 literal, as the CONNECT request needs it.
    QString txtDest() const override { return m_options.destination.authorityHost(); }
    QString txtDestPort() const override { return m_options.destination.portText(); }
    QString txtListen() const override { return QString::number(m_options.listenPort); }

private:
    RelayOptions m_options;
};
