#pragma once

#include "ProxyAnswer.h"
#include "ProxyHandshake.h"
#include "TunnelSettings.h"

// The proxy stage without credentials: one CONNECT request for the
// destination of the settings (read when the request is made), and the
// proxy's answer read by ProxyAnswer. Status 200 establishes the tunnel; any
// other answer, one that is not HTTP, or an end before the answer is complete
// fails it with ProxyAnswer's line.
class PlainProxyHandshake final : public ProxyHandshake {
    Q_OBJECT
public:
    explicit PlainProxyHandshake(const TunnelSettings &settings, QObject *parent = nullptr);

    QByteArray firstRequest() override;
    void takeProxyData(const QByteArray &bytes) override;
    void takeProxyEnd() override;

private:
    const TunnelSettings &m_settings;
    ProxyAnswer m_answer;
    // What the proxy sent so far, for the accepted answer's text.
    QByteArray m_seen;
};
