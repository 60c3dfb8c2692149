#pragma once

#include "ByteStream.h"
#include "EventSocket.h"
#include "TunnelSession.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// An event socket with a scripted peer, for driving the tunnel session from a
// fuzzer input. The harness asks it to raise an event (raise*); it does so only
// when the event fits its state the way a real socket's would (data only while
// connected and reading, connectionRequest only while listening, connected
// only while connecting, nothing for a connection after close()), and returns
// whether it did. Events are raised only from the harness loop, never from
// inside an operation the session called: a failure found during an operation
// (a send that fails, an unusable proxy address) is posted and raised on the
// next turn, like a real socket's queued event.
//
// Operations the session has no business calling in the current state (listen
// or connect on a socket that is not closed, accept with another id, sending
// on a socket without a connection or after shutdownWrite) fail the run.
//
// Every connection the socket carried is kept with what its peer sent and got,
// so the harness can check the relayed streams byte for byte.
class FuzzEventSocket final : public EventSocket {
    Q_OBJECT
public:
    enum class State { Closed, Listening, Connecting, Connected, Failed };
    enum class Op { Close, Abort, SetLocalPort, Listen, Accept, ConnectTo, SendData, GetData, ShutdownWrite, Pause, Resume };

    // One connection as its peer saw it.
    struct Connection {
        bool accepted = false;      // a client this socket accepted, or an outgoing connection
        QString host;               // connectTo arguments
        QString port;
        ByteStream toPeer;          // given to sendData while the connection was up, in order
        qint64 dropped = 0;         // given to sendData after the connection had failed
        ByteStream fromPeer;        // what the peer sent and the socket delivered
        bool peerEnded = false;     // the peer's end of stream was raised
        bool writeShut = false;     // shutdownWrite was called
        bool failed = false;        // the connection broke (error raised or posted)
        bool closedBySession = false;
        bool abortedBySession = false; // ended with a reset: what was queued is dropped
    };

    using Observer = std::function<void(FuzzEventSocket &, Op)>;
    // Told of every chunk just before dataArrival hands it to the session.
    using DeliveryObserver = std::function<void(const QByteArray &)>;

    static constexpr char PeerAddress[] = "127.0.0.1";
    // What the kernel takes from the peer while nobody reads; past it the peer is held back.
    static constexpr qint64 KernelBuffer = 256 * 1024;

    FuzzEventSocket(const char *name, QObject *parent = nullptr);

    void close() override;
    void abort() override;
    void setLocalPort(qint32 port) override;
    qint32 localPort() const override { return m_localPort; }
    [[nodiscard]] SocketError listen() override;
    void accept(qint32 requestId) override;
    void connectTo(const QString &host, const QString &port) override;
    void sendData(const QByteArray &data) override;
    QByteArray getData() override;
    QString remoteHost() const override;
    QString remoteHostIP() const override;
    void shutdownWrite() override;
    qint64 bytesToWrite() const override;
    void setReadingPaused(bool paused) override;
    void setConnectTimeout(int milliseconds) override;

    // Called after every operation has taken effect, for step-order checks.
    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void setDeliveryObserver(DeliveryObserver observer) { m_deliveryObserver = std::move(observer); }

    // Whether raiseDataArrival / raiseError would raise their event now.
    bool canRaiseDataArrival() const;
    bool canRaiseError() const;

    bool raiseConnectionRequest(qint32 requestId);
    // The peer sends bytes. While reading is paused they wait in the kernel
    // (unreadInKernel) and are raised once reading resumes, or before a failure.
    bool raiseDataArrival(const QByteArray &bytes);
    // The peer sends bytes and resets at once: both wait for the socket's next
    // turn, where the bytes are raised first (even while paused), then the
    // reset. A send in between finds the connection broken.
    bool peerResets(const QByteArray &bytes);
    // Raises dataArrival for the bytes waiting in the kernel once reading has
    // resumed or a failure is about to be raised; beforeFailure: the harness
    // raises a failure next, which takes them first even while paused.
    bool deliverUnread(bool beforeFailure = false);
    bool hasUnreadToDeliver() const;
    bool raiseEndOfStream();
    bool raiseConnected();
    // A refusal or time-out while connecting, a reset while connected.
    bool raiseError(qint16 number, const QString &description);
    // The peer stops reading: the queue stands above the high-water mark and
    // what the session sends from now on stays queued.
    bool stall(qint64 backlog);
    // The peer takes bytes until level remain; raises sendProgress(level).
    bool drainTo(qint64 level);
    // The next sendData finds the connection broken.
    void failNextSend(qint16 number, const QString &description);
    // The next listen() fails with err.
    void failNextListen(const SocketError &err) { m_listenFailure = err; }
    // Raises a posted failure if its connection is still the current one.
    bool deliverPosted();
    bool hasPosted() const { return m_posted; }
    const SocketError &postedError() const { return m_postedError; }
    quint64 postedSequence() const { return m_postedSequence; }

    State state() const { return m_state; }
    bool readingPaused() const { return m_paused; }
    qint64 unreadBytes() const { return m_received.size(); }
    qint64 unreadInKernel() const { return m_kernel.size(); }
    int listenFailures() const { return m_listenFailures; }
    // sendData calls that found the queue above TunnelSession::HighWaterMark
    // already, since it last fell to the mark.
    int sendsAboveMark() const { return m_sendsAboveMark; }
    // The connection being carried (or being made), or -1.
    int currentIndex() const { return m_current; }
    int connectionCount() const { return int(m_connections.size()); }
    const Connection &connection(int index) const { return m_connections[std::size_t(index)]; }
    Connection *current() { return m_current < 0 ? nullptr : &m_connections[std::size_t(m_current)]; }

private:
    void observe(Op op);
    void post(qint16 number, const QString &description);
    void breakConnection();
    void deliver(const QByteArray &bytes);
    // Events are raised one at a time from the harness loop.
    class Raising;

    const char *m_name;
    Observer m_observer;
    DeliveryObserver m_deliveryObserver;
    State m_state = State::Closed;
    qint32 m_localPort = 0;
    bool m_paused = false;

    bool m_hasPending = false;
    qint32 m_pendingId = 0;

    std::vector<Connection> m_connections;
    int m_current = -1;
    QByteArray m_received;
    // Sent by the peer, not read yet: reading was paused, or a reset came with them.
    QByteArray m_kernel;

    bool m_stalled = false;
    qint64 m_backlog = 0;
    qint64 m_queued = 0;
    int m_sendsAboveMark = 0;

    SocketError m_listenFailure;
    int m_listenFailures = 0;
    bool m_failNextSend = false;
    SocketError m_sendFailure;

    bool m_posted = false;
    SocketError m_postedError;
    quint64 m_postedSequence = 0;
    static quint64 s_postCounter;
    static int s_raising;
};
