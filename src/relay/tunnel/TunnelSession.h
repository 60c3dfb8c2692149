#pragma once

#include "EventListener.h"
#include "EventSocket.h"
#include "TimeLimits.h"
#include "TunnelEnd.h"
#include "TunnelLogSink.h"
#include "TunnelPolicy.h"
#include "TunnelRelay.h"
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
//   while the old pair goes on as a closing pair (its engine carries it on):
//   the client gets what is queued and an orderly end, and what it still
//   sends goes to the proxy until it ends too (sockets that cannot hand a
//   connection on are closed instead);
// - the client closes: both close and nothing listens until startListening();
//   if the client only ended its sending side while the tunnel is open, that end
//   is passed on to the proxy and the reply is relayed until the proxy closes;
//   with keep-listening a listener of its own never closes, and the next
//   client is served once this one's end of stream has arrived (the old pair
//   goes on by itself, as after the proxy side's end);
// - a proxy error is reported to the client as one line; then, as the policy
//   says, the client keeps its connection (the window) or it ends in order;
// - a half-closed client's tunnel with nothing under way either way for
//   halfCloseSilence is given up: both end with a reset.
//
// The relaying itself, and every end of a tunnel with its reason, is the
// engine's (TunnelRelay, one per tunnel); the session adds the listening
// socket, the greeting and what happens after each end. tunnelEnded() tells
// each tunnel's end once its connections have truly ended.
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

    // The log of each later tunnel.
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
    // is still closing (the closing budget has no member left), at once if
    // nothing is.
    void awaitClosing();
    // How each later tunnel is carried (the window's by default); its time
    // limits become the session's.
    void setPolicy(const TunnelPolicy &policy);
    const TunnelPolicy &policy() const { return m_policy; }
    // The program's closing budget (main's), handed to the sockets and the
    // tunnels; without it the session keeps one of its own.
    void setClosingBudget(ClosingBudget *budget);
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
    qint64 heldClientBytes() const { return m_tunnel ? m_tunnel->heldClientBytes() : 0; }
    // Why the last tunnel ended (or was let go of for the next).
    Reason lastEndReason() const { return m_lastReason; }
    EventSocket &winsockOut() { return *m_out; }

Q_SIGNALS:
    // Nothing listens because the listen port text is unusable or listening on it
    // failed (at startListening, or when listening again after the proxy closed).
    void listeningFailed(const QString &portText, const QString &reason);
    // Listening again failed for want of descriptors: until listeningResumed()
    // clients on the port are refused (by the kernel); tried again meanwhile.
    void listeningPaused(quint16 port, const QString &reason);
    void listeningResumed(quint16 port);
    // The client has gone first and, without keep-listening, nothing listens now.
    void serviceEnded();
    // A client was accepted from this address and port.
    void clientAccepted(const QString &remoteHostIP, quint16 remotePort);
    // A client on the listen port was reset at once, as not this user's: no
    // greeting, no proxy connection, no log entry; the listener goes on.
    void clientRefused(quint16 port, const ClientRefusal &refusal);
    // After awaitClosing(): everything carried has ended; allDelivered is
    // false if any connection of the budget's was given up with a reset on the way.
    void carriedDelivered(bool allDelivered);
    // The current tunnel's engine's signals, passed on.
    void tunnelUp();
    void proxyFailed(const QString &message);
    // A tunnel has ended, once its connections have (a closing pair later).
    void tunnelEnded(const TunnelEnd &end);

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
    // Ends the current tunnel, or without one closes both sockets all the same.
    void finishTunnel(Reason reason);
    // What comes after the engine let go of the session's sockets.
    void onTunnelEnded(Reason reason);
    // Any tunnel's true end, the current one's or a closing pair's.
    void onTrueEnd(TunnelRelay *tunnel, const TunnelEnd &end);
    // After the client's tunnel has ended: listen again, or tell that the service is over.
    void endClientService();
    // The current tunnel's connections go on apart from the session's
    // sockets, so that this session can listen again at once: true if they
    // could be detached. Its engine stays with them as a closing pair.
    bool handOffTunnel();

    const TunnelSettings &m_settings;
    TunnelLogSink *m_log;
    WinsockIn *m_in;
    EventSocket *m_out;
    TunnelPolicy m_policy = TunnelPolicy::window();
    // The tunnel on m_in and m_out, from the client's accept until the
    // engine lets go of them.
    QPointer<TunnelRelay> m_tunnel;
    Reason m_lastReason = Reason::Stopped;
    qint16 m_tunnelFlag = 0;
    bool m_keepListening = false;
    // With keep-listening: open for the whole run; the client is carried by m_in.
    EventListener *m_listener = nullptr;
    // A client that came after the one before it ended, waiting for that one
    // to be handed on (its proxy connection was still being made); 0 if none.
    qint32 m_waitingRequest = 0;
    bool m_awaitingClosing = false;
    // Listening again failed for want of descriptors and is tried again.
    bool m_listeningPaused = false;
    // Counts what was given up, and holds what is still closing.
    ClosingBudget m_ownBudget;
    ClosingBudget *m_budget = &m_ownBudget;
    EventListener::ClientUsers m_clientUsers = EventListener::ClientUsers::OwnUser;
    QTimer m_listenRetryTimer;
};
