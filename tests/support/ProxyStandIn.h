#pragma once

#include "LoopbackListener.h"
#include "StandInConnection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

// A scripted HTTP CONNECT proxy on 127.0.0.1 at a kernel-chosen port, for
// the proxy behaviours a real proxy will not show on demand: a connection
// that comes up late, a refusal with a body, an answer in single bytes, a
// proxy that answers nothing. It records each request and everything sent
// after it. Targets other than 127.0.0.1 and localhost are refused with a
// 403 and never connected to, whatever the script says.
class ProxyStandIn : public QObject {
    Q_OBJECT
public:
    explicit ProxyStandIn(const StandInScript &script = {}, QObject *parent = nullptr);

    bool isListening() const { return m_listener.isListening(); }
    quint16 port() const { return m_listener.port(); }

    // For connections accepted from now on.
    void setScript(const StandInScript &script) { m_script = script; }
    const StandInScript &script() const { return m_script; }

    // Connections stay in the TCP handshake until releaseConnections() (see
    // LoopbackListener): a proxy connection that is slow to come up, or never does.
    [[nodiscard]] bool holdConnections() { return m_listener.holdConnections(); }
    void releaseConnections() { m_listener.releaseConnections(); }

    int connectionCount() const { return int(m_connections.size()); }
    // Connection i's request up to and including CR LF CR LF (empty until complete).
    QByteArray request(int i = 0) const;
    // Everything connection i sent, its request included.
    QByteArray received(int i = 0) const;
    bool isRefused(int i = 0) const;
    // Connection i has ended its sending side.
    bool clientEnded(int i = 0) const;
    // Connection i is closed on our side.
    bool isFinished(int i = 0) const;
    StandInConnection *connection(int i = 0) const;

Q_SIGNALS:
    void accepted();

private:
    StandInScript m_script;
    LoopbackListener m_listener;
    QList<QPointer<StandInConnection>> m_connections;
};
