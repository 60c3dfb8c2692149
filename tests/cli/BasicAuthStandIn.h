#pragma once

#include "LoopbackListener.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class LoopbackSocket;

// A scripted proxy on 127.0.0.1 that asks for Basic credentials, for what
// squid and tinyproxy do not show on demand: a 407 whose chunked body comes
// in two parts a moment apart on a connection it keeps open, or a 407 after
// which it closes; and a record of every request, byte for byte, with the
// connection it came on. A request with the expected Proxy-Authorization to
// 127.0.0.1 or localhost gets "HTTP/1.1 200 Connection established" and the
// tunnel, which either end of stream ends as a whole; any other target is
// refused with a 403 and never connected to.
class BasicAuthStandIn : public QObject {
    Q_OBJECT
public:
    enum class After407 {
        // Connection: keep-alive, Transfer-Encoding: chunked, the last chunk later.
        KeepChunked,
        // Connection: close, Content-Length, then an orderly close.
        Close,
    };
    // Between the two parts of a chunked body.
    static constexpr int BodyPause = 100;
    static constexpr qsizetype MaxRequestHead = 64 * 1024;

    struct Request {
        int connection = 0;
        QByteArray bytes;
        // It arrived while the 407's body was still being sent.
        bool beforeBodyEnd = false;
    };

    BasicAuthStandIn(const QByteArray &user, const QByteArray &password, After407 after, QObject *parent = nullptr);

    bool isListening() const { return m_listener.isListening(); }
    quint16 port() const { return m_listener.port(); }
    // The Proxy-Authorization value it accepts: "Basic " and user:password in Base64.
    QByteArray expectedAuthorization() const { return m_expected; }

    int connectionCount() const { return int(m_connections.size()); }
    QList<Request> requests() const { return m_requests; }
    // Everything connection i sent, its requests included.
    QByteArray received(int i) const;
    // Tunnels it has opened.
    int tunnelCount() const { return m_tunnels; }

private:
    struct Connection;
    void serve(LoopbackSocket *client);
    void onClientData(Connection *c);
    void answer(Connection *c, const QByteArray &head);
    void challenge(Connection *c);
    void openTunnel(Connection *c, quint16 port);
    void relay(Connection *c);

    QByteArray m_expected;
    After407 m_after;
    LoopbackListener m_listener;
    QList<QPointer<LoopbackSocket>> m_connections;
    QList<Request> m_requests;
    int m_tunnels = 0;
};
