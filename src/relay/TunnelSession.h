#pragma once

#include "EventSocket.h"
#include "GiveUpRule.h"
#include "TunnelLogSink.h"
#include "TunnelSettings.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

// The relay: one client at a time, tunnelled through an HTTP proxy.
//
//   client ──► WinsockIn ═══ TunnelSession ═══ WinsockOut ──► proxy ──► destination
//
// WinsockIn listens on 127.0.0.1 and then carries the accepted client;
// WinsockOut connects to the proxy, sends one CONNECT request and carries the
// tunnel. Every event is answered by a fixed sequence of steps; the order is
// part of the behaviour (greeting before the proxy connection is begun, CONNECT
// request before client data, forward before log).
//
// Who closes what:
// - the proxy side closes: both close, WinsockIn listens again on the same port;
// - the client closes: both close and nothing listens until startListening();
//   if the client only ended its sending side while the tunnel is open, that end
//   is passed on to the proxy and the reply is relayed until the proxy closes;
// - a proxy error is reported to the client as one line; nothing else changes;
// - a half-closed client's tunnel with nothing under way either way for
//   HalfCloseIdleTimeout is given up: both end with a reset.
//
// Nothing is lost: client bytes sent before the CONNECT request is out are held
// and sent right after it. Memory is bounded: a side whose peer has more than
// HighWaterMark bytes queued is not read until that queue falls to LowWaterMark.
class TunnelSession : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 HighWaterMark = 4 * 1024 * 1024;
    static constexpr qint64 LowWaterMark = 1024 * 1024;
    // A half-closed client's tunnel is given up after this long with nothing
    // under way either way (GiveUpRule).
    static constexpr int HalfCloseIdleTimeout = GiveUpRule::SilenceTimeout;
    // Listening again after the proxy side closed can fail for want of
    // descriptors while the old connections finish closing: try again this often.
    static constexpr int ListenRetryInterval = 250;

    // With real sockets on the event loop.
    TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent = nullptr);
    // With the given sockets, which the session takes over as its children.
    TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, EventSocket *winsockIn,
                  EventSocket *winsockOut, QObject *parent = nullptr);

    // Behind the Connect button: drops whatever is open and listens on the port text.
    void startListening(const QString &listenPortText);
    // Behind the Disconnect button: drops both connections; nothing listens.
    void stopAll();
    // The program is ending: both connections end now with a reset, since what
    // they still had queued can no longer be delivered; nothing listens.
    void abortBoth();

    void setLog(TunnelLogSink *log);
    // Listen again also after a client that closed first (the window does not:
    // there nothing listens until the next startListening()).
    void setKeepListening(bool on) { m_keepListening = on; }
    // Only this user's clients are served unless AnyUser is set (the command's
    // --allow-any-user); the window never sets it.
    void setClientUsers(EventSocket::ClientUsers users) { m_in->setClientUsers(users); }
    // Time-outs, shortened by tests.
    void setConnectTimeout(int milliseconds);
    void setHalfCloseIdleTimeout(int milliseconds);

    qint16 tunnelFlag() const { return m_tunnelFlag; }
    // Client bytes waiting for the CONNECT request to go out.
    qint64 heldClientBytes() const { return m_heldClientBytes.size(); }
    EventSocket &winsockOut() { return *m_out; }

Q_SIGNALS:
    // Nothing listens because the listen port text is unusable or listening on it
    // failed (at startListening, or when listening again after the proxy closed).
    void listeningFailed(const QString &portText, const QString &reason);
    // The client has gone first and, without keep-listening, nothing listens now.
    void serviceEnded();
    // A client on the listen port was reset at once, as not this user's: no
    // greeting, no proxy connection, no log entry; the listener goes on.
    void clientRefused(quint16 port, const ClientOwner::Answer &owner);

private:
    enum class Proxy { Closed, Connecting, Connected, Failed };

    void wireSockets();
    void closeBoth();
    void forgetTunnel();
    void listenAgain();

    void onConnectionRequest(qint32 requestId);
    void onClientData();
    void onClientClosed();
    void onClientError();
    void onProxyConnected();
    void onProxyData();
    void onProxyClosed();
    void onProxyError(qint16 number, const QString &description);

    void releaseClient();
    // After the client's tunnel has ended: listen again, or tell that the service is over.
    void endClientService();
    void onHalfCloseSilence();
    void holdClientBytes(const QByteArray &chunk);
    void sendHeldClientBytes();
    void passOnClientEnd();
    void resumeIfDrained(EventSocket &reader, qint64 stillQueued);

    const TunnelSettings &m_settings;
    TunnelLogSink *m_log;
    EventSocket *m_in;
    EventSocket *m_out;
    QByteArray m_receivedChunk;
    qint16 m_tunnelFlag = 0;

    Proxy m_proxy = Proxy::Closed;
    QByteArray m_heldClientBytes;
    bool m_clientEnded = false;
    bool m_keepListening = false;
    QTimer m_halfCloseTimer;
    QTimer m_listenRetryTimer;
};
