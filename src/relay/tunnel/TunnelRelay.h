#pragma once

#include "ByteChannel.h"
#include "EventSocket.h"
#include "MemoryBudget.h"
#include "ProxyHandshake.h"
#include "ReasonTable.h"
#include "TunnelClosing.h"
#include "TunnelEnd.h"
#include "TunnelHandshake.h"
#include "TunnelLogSink.h"
#include "TunnelPolicy.h"
#include "TunnelSettings.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The relay engine: carries one tunnel between a client stream and the proxy
// connection, from the connect to the proxy to its end. One engine per
// tunnel: an owner makes one for each client, and may hold several.
//
//   client ═══ TunnelRelay ═══ proxy ──► destination
//
// Its life, in the order of this class's code:
// - begin: connectProxy() fixes the proxy of the settings for the whole
//   tunnel and connects to it. Client bytes that arrive meanwhile are held
//   (the gate is shut) and sent right after the CONNECT request, or with a
//   proxy stage right after its final 200 (after a 407 they would be read as
//   the next request, or lost with the connection);
// - the proxy stage: without one, the request is the CONNECT text, made of
//   the settings when the proxy connection is up, and the proxy's answer is
//   passed on to the client like any later byte (the window's way). With a
//   ProxyHandshake, it makes the requests and reads the answer: its further
//   legs go on this connection or on a new one to the same proxy, never into
//   the log (they carry credentials, and the client never gets them). Under
//   the policy's tellClient the client gets the final answer before the
//   tunnel, or its error line on a failure;
// - relay: each chunk is sent, then logged: the log holds what the peers
//   got. Memory is bounded: a side whose peer has more queued than its
//   MemoryBudget::Queue allows is not read until that queue has drained
//   (alone: more than HighWaterMark, until LowWaterMark). A client's end of
//   stream is passed on to the proxy (half-close) once the tunnel is open;
//   its reply is still relayed;
// - end: finish(reason), the one way out, whatever the cause. ReasonTable
//   says how each side ends for it: gracefully (what is queued is still
//   delivered) or with a reset (giving up: the peer must not take a cut
//   stream for a complete one). ended() tells it once the connections have
//   truly ended, with what each peer took.
class TunnelRelay final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 HighWaterMark = 4 * 1024 * 1024;
    static constexpr qint64 LowWaterMark = 1024 * 1024;
    // The error line's number for a proxy that refused the tunnel or the
    // credentials: "permission denied" in the numbering of the socket errors.
    static constexpr qint16 RefusedNumber = SocketError::PermissionDenied;

    using Reason = TunnelEnd::Reason;
    // The reason as a few words for messages: "client closed", ...
    static QString reasonText(Reason reason);

    // The engine uses client and proxy, which stay its owner's until moveTo().
    TunnelRelay(const TunnelSettings &settings, ByteChannel *client, EventSocket *proxy, TunnelLogSink *log,
                TunnelPolicy policy = TunnelPolicy::window(), QObject *parent = nullptr);
    ~TunnelRelay() override;

    // When the proxy side ends first while the client still sends, the
    // owner may need its connections back (the window listens again on the
    // same socket): handOff then detaches them and gives them to moveTo(),
    // returning true; false if it cannot (both then close). Without one the
    // engine carries the pair on with the connections it has.
    void setHandOff(std::function<bool()> handOff) { m_handOff = std::move(handOff); }
    // Goes on with the tunnel on these connections (detached from the
    // owner's, the engine's children from now on) as a member of the
    // closing budget: a closing pair after the proxy side's end, or a
    // half-closed client's tunnel whose owner serves the next client. The
    // owner's are no longer watched: letGo() tells it so.
    void moveTo(EventSocket *client, EventSocket *proxy);
    // moveTo() with the client already detached (nullptr if it could not
    // be) and the proxy's connection detached here, with parent as their
    // owner until moveTo() takes them. False, with nothing moved, where
    // either could not be detached: a detached client is closed then.
    bool moveDetached(EventSocket *client, EventSocket &proxy, QObject *parent);

    // A client is there: fix the proxy of the settings and connect to it.
    void connectProxy();
    // Ends the tunnel for this reason; also when none is carried (both streams
    // are closed all the same). message: one line for the user, if any.
    void finish(Reason reason, const QString &message = {});

    const TunnelPolicy &policy() const { return m_policy; }
    // Client bytes waiting for the CONNECT request to go out.
    qint64 heldClientBytes() const { return m_held.size(); }
    // The reason of the last end.
    Reason lastReason() const { return m_lastReason; }
    // A client is carried: from connectProxy() to the end of its tunnel.
    bool carriesClient() const { return m_carrying; }
    // The tunnel is open both ways (the proxy stage, if any, is through).
    bool isOpen() const { return m_proxy == Proxy::Open; }
    // The proxy connection failed; the client was told and keeps its connection.
    bool proxyHasFailed() const { return m_proxy == Proxy::Failed; }
    // The client's end of stream has been passed on (or waits for the tunnel to open).
    bool clientHasEnded() const { return m_clientEnded; }

Q_SIGNALS:
    // The CONNECT (or the stage's first) request is out: the gate opens.
    void requestSent();
    // The tunnel carries the client's bytes to the destination and back.
    void tunnelUp();
    // The proxy connection failed, or its answer refused the tunnel: one
    // line naming the proxy. Without a proxy stage the client was told in
    // its error line.
    void proxyFailed(const QString &message);
    // After moveTo(): the owner's connections are free; the tunnel goes on
    // by itself, and ended() follows once it has truly ended. reason: what
    // the owner's part of it came to (the proxy side closed first, or the
    // client's end of stream).
    void letGo(TunnelRelay::Reason reason);
    // A tunnel that had a client has ended, once its connections have.
    void ended(const TunnelEnd &end);

private:
    // ProxyEnded: a closing pair after the proxy side's end of stream.
    enum class Proxy { Closed, Connecting, Answering, Open, ProxyEnded, Failed, Draining };

    void watch(ByteChannel *client, EventSocket *proxy);
    void onClientData();
    void onClientClosed();
    void onClientProgress(qint64 stillQueued);
    void onProxyConnected();
    void onProxyData();
    void onProxyClosed();
    void onProxyError(qint16 number, const QString &description);
    void onProxyProgress(qint64 stillQueued);
    void onEstablished(const QByteArray &answer, const QByteArray &tunnelBytes);
    void reconnectProxy();
    void onHalfCloseSilence();

    void holdClientBytes(const QByteArray &chunk);
    void sendHeldClientBytes();
    void sendToClient(const QByteArray &chunk);
    void passOnClientEnd();
    void continueAfterProxyEnd();
    // A half-closed client's tunnel is not silent: its watch begins anew
    // (never, with a negative halfCloseSilence).
    void restartSilenceWatch();
    void failProxy(const QString &message);
    void failProxyWith(qint16 number, const QString &description, const QString &message);
    void tellClientProxyFailed(qint16 number, const QString &description, const QString &message);
    void refuseRequest();
    void resumeIfDrained(ByteChannel &reader, MemoryBudget::Queue &queue, qint64 stillQueued);
    // What waits to go to the proxy: queued on its connection, or held for it.
    qint64 queuedForProxy() const;

    // With the endings given (a closing pair cut off resets both, whatever
    // the policy says of a proxy failure before the tunnel).
    void finish(Reason reason, const QString &message, const ReasonTable::Endings &how);
    // Only finish() comes here, through its closing (at once, or after a drain).
    void complete(Reason reason, const QString &message);

    const TunnelSettings &m_settings;
    TunnelLogSink *m_log;
    ByteChannel *m_client;
    EventSocket *m_proxySocket;
    const TunnelPolicy m_policy;
    // Fixed by connectProxy() for every leg of the tunnel.
    ProxyEndpoint m_endpoint;
    // The proxy stage's part, if the policy has a stage.
    TunnelHandshake m_handshake;
    std::function<bool()> m_handOff;

    Proxy m_proxy = Proxy::Closed;
    QByteArray m_held;
    bool m_clientEnded = false;
    bool m_carrying = false;
    // The proxy failure told earlier in this tunnel, for an end that follows it.
    QString m_proxyFailure;
    qint64 m_clientToProxy = 0;
    qint64 m_proxyToClient = 0;
    Reason m_lastReason = Reason::Stopped;
    TunnelClosing m_closing;

    QTimer m_halfCloseTimer;
    // Each direction's share of the memory budget: what waits for the proxy
    // (read from the client), what waits for the client (read from the proxy).
    std::unique_ptr<MemoryBudget::Queue> m_toProxyQueue;
    std::unique_ptr<MemoryBudget::Queue> m_toClientQueue;
};
