#pragma once

#include "ByteStream.h"
#include "EventSocket.h"
#include "Journal.h"
#include "ScriptedListener.h"
#include "TunnelSession.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// An event socket with no network behind it, its peer played by the test,
// together with its listening half (listener()) when it is the client side
// of a session (a WinsockIn made of the two).
// Every operation the session calls is written to the journal, if given one,
// under this socket's name ("In.close", "Out.connect host:port",
// "In.send <bytes>"), and the test raises each event itself (raise*). Events
// are raised only from the test, never from inside an operation the session
// called: a failure found during an operation (a send that fails, an unusable
// proxy address) is posted and raised later by deliverPosted(), like a real
// socket's queued event.
//
// By default every event is raised as told, whatever the socket's state, and
// the socket keeps just enough state to answer the session the way a real
// one would: the bytes waiting for getData(), the peer's addresses while an
// accepted connection is carried, a queue length the test sets.
//
// Made strict (the fuzzer), it raises an event only when the event fits its
// state the way a real socket's would (data only while connected and reading,
// connectionRequest only while listening, connected only while connecting,
// nothing for a connection after close()) and returns whether it did; the
// peer's bytes wait in the kernel while reading is paused, the queue length
// follows what was sent and taken. Operations the session has no business
// calling in the current state (listen or connect on a socket that is not
// closed, accept with another id, sending on a socket without a connection
// or after shutdownWrite) fail the run through the check given.
//
// Every connection the socket carried is kept with what its peer sent and got,
// so the test can check the relayed streams byte for byte.
class ScriptedEventSocket final : public EventSocket {
    Q_OBJECT
public:
    enum class State { Closed, Listening, Connecting, Connected, Failed };
    enum class Op { Close, Abort, SetLocalPort, Listen, Accept, Take, Refuse, ConnectTo, SendData, GetData, ShutdownWrite, Pause, Resume };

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

    using Observer = std::function<void(ScriptedEventSocket &, Op)>;
    // Told of every chunk just before dataArrival hands it to the session.
    using DeliveryObserver = std::function<void(const QByteArray &)>;
    // Where a strict socket notes each step (who is the socket's name) and
    // where it checks what must hold; a failed check ends the run.
    using Trace = void (*)(const char *who, const char *what, qint64 value);
    using Check = void (*)(bool condition, const char *what);

    static constexpr char PeerAddress[] = "127.0.0.1";
    // What the kernel takes from the peer while nobody reads; past it the peer is held back.
    static constexpr qint64 KernelBuffer = 256 * 1024;

    // name: a literal ("In", "Out"), kept for the steps noted.
    ScriptedEventSocket(const char *name, Journal &journal, QObject *parent = nullptr);
    explicit ScriptedEventSocket(const char *name, QObject *parent = nullptr);
    ~ScriptedEventSocket() override;

    // The listening half, made at the first call; a child of nothing until
    // it is taken over (as WinsockIn does), else deleted with this socket.
    ScriptedListener *listener();
    // A WinsockIn of the listening half and this socket (the session's client side).
    WinsockIn *asWinsockIn();

    void makeStrict(Trace trace, Check check);

    void close() override;
    void abort() override;
    // The listening half's operations (ScriptedListener), on this socket's state.
    void setLocalPort(qint32 port);
    qint32 localPort() const { return m_localPort; }
    [[nodiscard]] SocketError listen();
    // Accepts: a connection taken from the listener is carried.
    void carry(AcceptedConnection &&connection) override;
    void connectTo(const QString &host, const QString &port) override;
    void sendData(const QByteArray &data) override;
    QByteArray getData() override;
    // The peer's addresses exist only while an accepted connection is carried,
    // so a read before accept() shows up as empty texts in the log.
    QString remoteHost() const override;
    QString remoteHostIP() const override;
    // The scripted peer has no port.
    quint16 remotePort() const override { return 0; }
    // The peer's end of stream was raised on the connection carried now.
    bool peerHasEnded() const override;
    void shutdownWrite() override;
    qint64 bytesToWrite() const override;
    // Journals "pause"/"resume" only when the paused state changes: asking a
    // socket that reads to read is no step at all.
    void setReadingPaused(bool paused) override;
    void setConnectTimeout(int milliseconds) override;
    // Only the connect time-out is a step of its own.
    void setTimeLimits(const TimeLimits &limits) override { setConnectTimeout(limits.connectTimeout); }
    // Nothing of a scripted connection lingers.
    void setClosingBudget(ClosingBudget *) override {}
    qint64 unacknowledgedBytes() const override { return bytesToWrite(); }
    qint64 acknowledgedBytes() const override { return 0; }
    // Only with a hand-on observer: a connected socket hands its connection,
    // with what is queued, received and held in the kernel, to a new socket
    // named handedOnName, which goes on as its peer's socket; this one is left
    // closed. The observer is told once the new socket has it.
    EventSocket *detach(QObject *parent) override;
    using HandOnObserver = std::function<void(ScriptedEventSocket &from, ScriptedEventSocket &to)>;
    void setHandOnObserver(const char *handedOnName, HandOnObserver observer)
    {
        m_handedOnName = handedOnName;
        m_handOnObserver = std::move(observer);
    }

    // Called after every operation has taken effect, for step-order checks.
    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void setDeliveryObserver(DeliveryObserver observer) { m_deliveryObserver = std::move(observer); }

    // What the next accepted connection's peer looks like.
    void setPeer(const QString &host, const QString &ip);
    // What bytesToWrite() answers until the next sendProgress or close.
    void setBytesToWrite(qint64 bytes) { m_toldBytesToWrite = bytes; }
    // Every later listen() fails with err; a default SocketError lets it succeed.
    void failListenWith(const SocketError &err);
    // The next listen() fails with err.
    void failNextListen(const SocketError &err);
    // The next sendData finds the connection broken.
    void failNextSend(qint16 number, const QString &description);

    // Whether raiseDataArrival / raiseError would raise their event now.
    bool canRaiseDataArrival() const;
    bool canRaiseError() const;

    bool raiseConnectionRequest(qint32 requestId);
    // Makes bytes wait for getData(), then raises dataArrival. Strict: while
    // reading is paused they wait in the kernel (unreadInKernel) and are
    // raised once reading resumes, or before a failure.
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
    // The peer's end of stream.
    bool raiseClosed();
    bool raiseConnected();
    // A refusal or time-out while connecting, a reset while connected.
    bool raiseError(qint16 number, const QString &description);
    // The peer stops reading (strict): the queue stands above the high-water
    // mark and what the session sends from now on stays queued.
    bool stall(qint64 backlog);
    // stillQueued becomes the answer of bytesToWrite(), then sendProgress is
    // raised. Strict: the peer takes bytes until that many remain.
    bool raiseSendProgress(qint64 stillQueued);
    // Raises a posted failure if its connection is still the current one.
    bool deliverPosted();
    bool hasPosted() const { return m_posted; }
    const SocketError &postedError() const { return m_postedError; }
    quint64 postedSequence() const { return m_postedSequence; }

    State state() const { return m_state; }
    bool isReadingPaused() const { return m_paused; }
    // Everything given to sendData() since this object was made, in order.
    QByteArray sentBytes() const { return m_sent.toByteArray(); }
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
    friend class ScriptedListener;
    // The listening half's close(), take() and refuse().
    void stopListening();
    AcceptedConnection takePending(qint32 requestId);
    void refusePending(qint32 requestId);

    void journal(const QString &step);
    void trace(const char *what, qint64 value = 0);
    void check(bool condition, const char *what);
    void observe(Op op);
    // close() without its journal entry (abort() ends this way too).
    void closeConnection();
    void post(qint16 number, const QString &description);
    void breakConnection();
    void deliver(const QByteArray &bytes);
    // Events are raised one at a time from the test.
    class Raising;

    // What a socket this one hands its connection on to is given as well.
    struct Setup {
        Journal *journal = nullptr;
        bool strict = false;
        Trace trace = nullptr;
        Check check = nullptr;
        QString peerHost = QStringLiteral("client.test");
        QString peerIP = QString::fromLatin1(PeerAddress);
    };

    const char *m_name;
    Setup m_setup;
    const char *m_handedOnName = nullptr;
    HandOnObserver m_handOnObserver;
    Observer m_observer;
    DeliveryObserver m_deliveryObserver;
    State m_state = State::Closed;
    qint32 m_localPort = 0;
    bool m_paused = false;

    QPointer<ScriptedListener> m_listener;
    // A listener on its own journals its close, take and refuse; the
    // listening half of a WinsockIn leaves those steps to the socket.
    bool m_listenerJournalsItsSteps = false;
    bool m_hasPending = false;
    qint32 m_pendingId = 0;

    std::vector<Connection> m_connections;
    int m_current = -1;
    QByteArray m_received;
    // Sent by the peer, not read yet: reading was paused, or a reset came with them.
    QByteArray m_kernel;
    ByteStream m_sent;

    bool m_stalled = false;
    qint64 m_backlog = 0;
    qint64 m_queued = 0;
    std::optional<qint64> m_toldBytesToWrite;
    int m_sendsAboveMark = 0;

    SocketError m_listenFailure;
    bool m_everyListenFails = false;
    int m_listenFailures = 0;
    bool m_failNextSend = false;
    SocketError m_sendFailure;

    bool m_posted = false;
    SocketError m_postedError;
    quint64 m_postedSequence = 0;
    static quint64 s_postCounter;
    static int s_raising;
};
