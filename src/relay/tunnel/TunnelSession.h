#pragma once

#include "EventListener.h"
#include "EventSocket.h"
#include "TimeLimits.h"
#include "TunnelRelay.h"
#include "TunnelLogSink.h"
#include "TunnelSettings.h"
#include "WinsockIn.h"

#include <QList>
#include <QObject>
#include <QPointer>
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
// - the proxy side closes: WinsockIn listens again on the same port at once,
//   while the old pair goes on as a closing pair (TunnelRelay): the client
//   gets what is queued and an orderly end, and what it still sends goes to
//   the proxy until it ends too (sockets that cannot hand a connection on are
//   closed instead);
// - the client closes: both close and nothing listens until startListening();
//   if the client only ended its sending side while the tunnel is open, that end
//   is passed on to the proxy and the reply is relayed until the proxy closes;
//   with keep-listening a listener of its own never closes, and the next
//   client is served once this one's end of stream has arrived (the old pair
//   goes on by itself, as after the proxy side's end);
// - a proxy error is reported to the client as one line; nothing else changes;
// - a half-closed client's tunnel with nothing under way either way for
//   HalfCloseIdleTimeout is given up: both end with a reset.
//
// Nothing is lost: client bytes sent before the CONNECT request is out are held
// and sent right after it. Memory is bounded: a side whose peer has more than
// HighWaterMark bytes queued is not read until that queue falls to LowWaterMark.
//
// The relaying itself, and every end of a tunnel with its reason, is the
// engine's (TunnelRelay); the session adds the listening socket, the greeting
// and what happens after each end.
class TunnelSession : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 HighWaterMark = TunnelRelay::HighWaterMark;
    static constexpr qint64 LowWaterMark = TunnelRelay::LowWaterMark;
    using Reason = TunnelRelay::Reason;

    // With real sockets on the event loop.
    TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent = nullptr);
    // With the given sockets, which the session takes over as its children.
    TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, WinsockIn *winsockIn,
                  EventSocket *winsockOut, QObject *parent = nullptr);

    // Behind the Connect button: drops whatever is open and listens on the port text.
    void startListening(const QString &listenPortText);
    // Behind the Disconnect button: drops both connections; nothing listens.
    void stopAll();
    // The program is ending: both connections end now with a reset, since what
    // they still had queued can no longer be delivered; nothing listens.
    void abortBoth();

    void setLog(TunnelLogSink *log);
    // Serve client after client (the window does not: there nothing listens
    // from a client's end until the next startListening()). Then a listener
    // of its own stays open for the whole run (listener, or a TCP socket if
    // none is given; the session takes it over): the one-client slot frees
    // as soon as the client's end of stream has arrived, and the old pair
    // carries on as a closing pair, so a client that connects the moment the
    // one before it has closed is served. One that comes while another is
    // still connected is refused at once with a reset. Its listener, like
    // the window's, serves only the users setClientUsers() allows.
    void setKeepListening(bool on, EventListener *listener = nullptr);
    // The session is over: raises carriedDelivered() once nothing it carried
    // is still closing (its closing pairs, and the connections still closing
    // on their own), at once if nothing is.
    void awaitClosing();
    // The command's way: makeStage gives each client's proxy stage (one that
    // may answer a 407 with credentials), which reads the proxy's answer.
    // With greeting, the client is told as the window tells it: the
    // greeting, the proxy's accepting answer and then the tunnel, a failure
    // in its error line. Without, a plain forwarded port: no greeting, the
    // answer never passed on, and a failed proxy ends the client's
    // connection with a reset.
    void setProxyStage(std::function<ProxyHandshake *()> makeStage, bool greeting);
    // All time limits at once (the proxy's connect time-out is set on it now).
    void setTimeLimits(const TimeLimits &limits);
    // Only this user's clients are served unless AnyUser is set (the command's
    // --allow-any-user); the window never sets it.
    void setClientUsers(EventListener::ClientUsers users);
    // Single limits, shortened by tests.
    void setConnectTimeout(int milliseconds);
    void setHalfCloseIdleTimeout(int milliseconds);

    qint16 tunnelFlag() const { return m_tunnelFlag; }
    // Client bytes waiting for the CONNECT request to go out.
    qint64 heldClientBytes() const { return m_relay.heldClientBytes(); }
    // Why the last tunnel ended.
    Reason lastEndReason() const { return m_relay.lastReason(); }
    EventSocket &winsockOut() { return *m_out; }
    TunnelRelay &relay() { return m_relay; }

Q_SIGNALS:
    // Nothing listens because the listen port text is unusable or listening on it
    // failed (at startListening, or when listening again after the proxy closed).
    void listeningFailed(const QString &portText, const QString &reason);
    // The client has gone first and, without keep-listening, nothing listens now.
    void serviceEnded();
    // A client was accepted from this address and port.
    void clientAccepted(const QString &remoteHostIP, quint16 remotePort);
    // A client on the listen port was reset at once, as not this user's: no
    // greeting, no proxy connection, no log entry; the listener goes on.
    void clientRefused(quint16 port, const ClientRefusal &refusal);
    // After awaitClosing(): everything carried has ended; allDelivered is
    // false if any connection was given up with a reset on the way.
    void carriedDelivered(bool allDelivered);

private:
    void listenAgain();
    void onConnectionRequest(qint32 requestId);
    // With a listener of its own.
    void onListenerRequest(qint32 requestId);
    // After the client socket has taken the connection: greeting, proxy, log.
    void serveAcceptedClient(qint32 requestId);
    // A client waits for the one before it, whose end has arrived, to be handed on.
    void retryWaitingClient();
    void checkCarriedDelivered();
    void onTunnelEnded(Reason reason);
    // After the client's tunnel has ended: listen again, or tell that the service is over.
    void endClientService();
    // The proxy side ended first while the client still sends: its pair of
    // connections goes on as a closing pair of its own (true), so that this
    // session can listen again at once. The pair is a member of the closing
    // budget (ClosingPair): given up, both its connections are reset.
    // The same after the client's end of stream (proxyEnded false).
    bool handOffClosingPair(bool proxyEnded);

    const TunnelSettings &m_settings;
    TunnelLogSink *m_log;
    WinsockIn *m_in;
    EventSocket *m_out;
    TunnelRelay m_relay;
    qint16 m_tunnelFlag = 0;
    bool m_keepListening = false;
    // With keep-listening: open for the whole run; the client is carried by m_in.
    EventListener *m_listener = nullptr;
    // A client that came after the one before it ended, waiting for that one
    // to be handed on (its proxy connection was still being made); 0 if none.
    qint32 m_waitingRequest = 0;
    bool m_awaitingClosing = false;
    // Tunnels and closing pairs that ended with a reset.
    int m_givenUp = 0;
    bool m_greeting = true;
    EventListener::ClientUsers m_clientUsers = EventListener::ClientUsers::OwnUser;
    TimeLimits m_limits;
    QTimer m_listenRetryTimer;
    // Closing pairs still under way, oldest first: awaitClosing() waits for them.
    QList<QPointer<TunnelRelay>> m_closingPairs;
};
