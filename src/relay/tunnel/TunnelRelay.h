#pragma once

#include "ByteChannel.h"
#include "EventSocket.h"
#include "MemoryBudget.h"
#include "ProxyHandshake.h"
#include "TimeLimits.h"
#include "TunnelLogSink.h"
#include "TunnelSettings.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The relay engine: carries one tunnel between a client stream and the proxy
// connection, from the connect to the proxy to its end.
//
//   client ═══ TunnelRelay ═══ proxy ──► destination
//
// Its life, in the order of this class's code:
// - begin: connectProxy() connects to the proxy of the settings. Client bytes
//   that arrive meanwhile are held (the gate is shut) and sent right after the
//   CONNECT request, or with a proxy stage right after its final 200 (after a
//   407 they would be read as the next request, or lost with the connection);
// - the proxy stage: without one, the request is the CONNECT text and the
//   proxy's answer is passed on to the client like any later byte (the
//   window's way; a proxy failure is told to the client in one line). With a
//   ProxyHandshake, it makes the requests and reads the answer: its further
//   legs go on this connection or on a new one to the same proxy, never into
//   the log (they carry credentials). The answer reaches the client only with
//   setTellClient(), as the final 200 before the tunnel; a failed handshake
//   ends the tunnel, or with setTellClient() gives the client its error line;
// - relay: each chunk is sent, then logged. Memory is bounded: a side whose
//   peer has more queued than its MemoryBudget::Queue allows is not read
//   until that queue has drained (alone: more than HighWaterMark, until
//   LowWaterMark). A client's end of stream is passed on to the
//   proxy (half-close) once the tunnel is open; its reply is still relayed;
// - end: finish(reason), the one way out, whatever the cause. Each reason
//   says how each side ends: gracefully (what is queued is still delivered)
//   or with a reset (giving up: the peer must not take a cut stream for a
//   complete one). ended() tells the owner, which decides what comes next.
class TunnelRelay final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 HighWaterMark = 4 * 1024 * 1024;
    static constexpr qint64 LowWaterMark = 1024 * 1024;
    // The error line's number for a proxy that refused the tunnel or the
    // credentials: "permission denied" in the numbering of the socket errors.
    static constexpr qint16 RefusedNumber = SocketError::PermissionDenied;

    enum class Reason {
        // The client ended with nothing left to relay, or after its reply.
        ClientClosed,
        // The client's stream broke (a reset, a write it no longer takes).
        ClientFailed,
        // The proxy side ended the tunnel while the client was still sending.
        ProxyClosed,
        // With a proxy stage: the proxy connection failed or its answer refused the tunnel.
        ProxyFailed,
        // The client ended after its proxy connection had failed.
        ClientClosedAfterProxyFailure,
        // A half-closed client's tunnel had nothing under way for too long.
        HalfCloseSilence,
        // The user or the owner ended it (Disconnect, Connect again, a stop signal).
        Stopped,
        // Bytes the program had to deliver itself made no progress for too long.
        GivenUp,
        // The program is ending: what is queued can no longer be delivered.
        ProgramEnding,
    };
    Q_ENUM(Reason)
    // The reason as a few words for messages: "client closed", ... The one
    // list of these words; reports that add a message build on it.
    static QString reasonText(Reason reason);

    // The engine uses client and proxy, which stay its owner's.
    TunnelRelay(const TunnelSettings &settings, ByteChannel *client, EventSocket *proxy, TunnelLogSink *log,
                QObject *parent = nullptr);
    ~TunnelRelay() override;

    void setLog(TunnelLogSink *log);
    // The process's budget for what open tunnels hold (none: this tunnel's
    // own limits, as when it is the only one).
    void setMemoryBudget(MemoryBudget *budget);
    void setTimeLimits(const TimeLimits &limits);
    // Reads the proxy's answer with a proxy stage instead of passing it on to
    // the client: makeStage gives a fresh one for each tunnel (the engine owns it).
    void setProxyStage(std::function<ProxyHandshake *()> makeStage) { m_makeStage = std::move(makeStage); }
    // With a proxy stage: how the client's stream ends when the proxy fails.
    void setClientEndingOnProxyFailure(ByteChannel::Ending how) { m_clientEndingOnProxyFailure = how; }
    // With a proxy stage, the client is told as the window tells it: the
    // proxy's accepting answer before the tunnel, and a failure in its one
    // error line, after which the client keeps its connection until it goes
    // (as without a stage). Off: the answer is never passed on, and a
    // failure ends the client's stream as setClientEndingOnProxyFailure says.
    void setTellClient(bool on) { m_tellClient = on; }
    // The program itself must deliver what is queued (no lingering close
    // does it once it has let go): a graceful end waits until both queues
    // have drained, then closes; ended() comes then.
    void setDeliverBeforeClosing(bool on) { m_deliverBeforeClosing = on; }
    // After the proxy side's end of stream while the client still sends, the
    // tunnel goes on as a closing pair: what is queued for the client is
    // delivered and its sending side shut, its further bytes are carried to
    // the proxy (and logged) until it ends; then both close. A proxy that can
    // take no more ends both with a reset. handOff, if given, may move the
    // pair to another engine first (true: moved; this one then ends at once).
    void setCarryOnAfterProxyEnd(bool on, std::function<bool()> handOff = {})
    {
        m_carryOnAfterProxyEnd = on;
        m_handOff = std::move(handOff);
    }
    // Begins as such a closing pair, with streams another engine handed on.
    void continueAfterProxyEnd();
    // Goes on with an open tunnel another engine handed on after its client's
    // end of stream arrived (clientEndSeen: that engine has already passed it
    // on; else it is still to be read here): the reply is relayed until the
    // proxy side ends, as in any half-close.
    void continueAfterClientEnd(bool clientEndSeen);
    // How messages name the two peers: "proxy HOST:PORT", "standard output".
    void setLabels(const QString &client, const QString &proxy);

    // A client is there: connect to the proxy of the settings.
    void connectProxy();
    // Ends the tunnel for this reason; also when none is carried (both streams
    // are closed all the same). message: one line for the user, if any.
    void finish(Reason reason, const QString &message = {});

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
    // its error line and keeps its connection.
    void proxyFailed(const QString &message);
    // Raised by every finish(), once the streams are closed.
    void ended(TunnelRelay::Reason reason, const QString &message);
    // A tunnel that had a client has ended: why, and the bytes relayed each way.
    void tunnelEnded(TunnelRelay::Reason reason, qint64 clientToProxy, qint64 proxyToClient);

private:
    // ProxyEnded: a closing pair after the proxy side's end of stream.
    enum class Proxy { Closed, Connecting, Answering, Open, ProxyEnded, Failed, Draining };

    void onClientData();
    void onClientClosed();
    void onClientProgress(qint64 stillQueued);
    void onProxyConnected();
    void onProxyData();
    void onProxyClosed();
    void onProxyError(qint16 number, const QString &description);
    void onProxyProgress(qint64 stillQueued);
    void onEstablished(const QByteArray &answer, const QByteArray &tunnelBytes);
    void reconnectProxy(const QByteArray &request);
    void onHalfCloseSilence();
    void onDrainStalled();

    void holdClientBytes(const QByteArray &chunk);
    void sendHeldClientBytes();
    void sendToClient(const QByteArray &chunk);
    void passOnClientEnd();
    // A half-closed client's tunnel is not silent: its watch begins anew
    // (never, with a negative halfCloseSilence).
    void restartSilenceWatch();
    void beginStage();
    void failProxy(const QString &message);
    void failProxyWith(qint16 number, const QString &description, const QString &message);
    void tellClientProxyFailed(qint16 number, const QString &description, const QString &message);
    void refuseRequest();
    void finishClosingPairCut(const QString &message);
    void resumeIfDrained(ByteChannel &reader, MemoryBudget::Queue &queue, qint64 stillQueued);
    // What waits to go to the proxy: queued on its connection, or held for it.
    qint64 queuedForProxy() const;

    struct Endings {
        ByteChannel::Ending client;
        ByteChannel::Ending proxy;
    };
    Endings endingsFor(Reason reason) const;
    void finishIfDrained();
    void complete(Reason reason, const QString &message);

    const TunnelSettings &m_settings;
    TunnelLogSink *m_log;
    ByteChannel *m_client;
    EventSocket *m_proxySocket;
    std::function<ProxyHandshake *()> m_makeStage;
    // The current tunnel's stage; null without one.
    QPointer<ProxyHandshake> m_stage;
    ByteChannel::Ending m_clientEndingOnProxyFailure = ByteChannel::Ending::Abort;
    bool m_tellClient = false;
    // A later leg of the stage, to go out once its new connection is up.
    QByteArray m_nextLeg;
    bool m_deliverBeforeClosing = false;
    bool m_carryOnAfterProxyEnd = false;
    std::function<bool()> m_handOff;
    QString m_clientLabel = QStringLiteral("client");
    QString m_proxyLabel = QStringLiteral("proxy");

    Proxy m_proxy = Proxy::Closed;
    QByteArray m_held;
    bool m_clientEnded = false;
    bool m_carrying = false;
    qint64 m_clientToProxy = 0;
    qint64 m_proxyToClient = 0;
    Reason m_lastReason = Reason::Stopped;
    // While draining: the reason and message that ended() will carry.
    Reason m_drainReason = Reason::Stopped;
    QString m_drainMessage;
    bool m_proxyAborted = false;

    TimeLimits m_limits;
    QTimer m_halfCloseTimer;
    QTimer m_answerTimer;
    QTimer m_drainTimer;
    // Each direction's share of the memory budget: what waits for the proxy
    // (read from the client), what waits for the client (read from the proxy).
    std::unique_ptr<MemoryBudget::Queue> m_toProxyQueue;
    std::unique_ptr<MemoryBudget::Queue> m_toClientQueue;
};
