#pragma once

#include "ReadBlocks.h"
#include "SocketError.h"
#include "WriteQueue.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>

// Everything one connection of a PosixEventSocket has, from the host look-up
// or the carried accept that begins it to its end: the descriptor and the notifiers on
// it, what is queued for the peer, what was received and not yet taken, the
// read blocks, and the connection's flags. The socket ends a connection by dropping this object, so nothing of an old
// connection can outlive it by mistake; an event posted for it checks that it
// is still the socket's current one.
class SocketConnection final : public QObject {
    Q_OBJECT
public:
    enum class State { Resolving, Connecting, Connected, Failed };

    SocketConnection(State state, QObject *parent);
    // Closes a descriptor still held (the socket has already handed it on or
    // reset it when that mattered).
    ~SocketConnection() override;

    // Takes over fd and watches it; both notifiers start disabled.
    void setDescriptor(int fd);
    int descriptor() const { return m_fd; }
    // Stops watching the descriptor and hands it to the caller (-1 if none).
    int releaseDescriptor();
    // Ends all that is under way: the look-up, the timers, the notifiers. No
    // event of this connection follows.
    void stopWatching();

    // One read into what was received: > 0 bytes read, 0 end of stream, < 0
    // nothing read (errno says why).
    qint64 readOnce();
    // Reads whatever the kernel still holds for this connection, at most its
    // receive buffer's worth; true if anything was read.
    bool readRemaining();

    // Begins a non-blocking connect to the first of the remaining addresses
    // that takes one (the state turns Connecting) and returns it; none left:
    // nullopt, and lastConnectError says why the last one failed.
    std::optional<QHostAddress> connectToNextAddress();
    // Takes over what other carries (its descriptor, queue, what was received
    // and its flags); other must have stopped watching.
    void takeOver(SocketConnection &other);

    // Turns the notifiers and the paused watch on and off as the state and
    // the flags ask.
    void updateWatching();
    // The socket's error (SO_ERROR), which reading clears: a finished
    // connect's outcome. 0 if none.
    int takeError();
    // The peer's end of stream has reached the kernel, also while bytes
    // before it are still to be read.
    bool endHasArrived() const;
    // A reset (or other failure) the kernel holds for the connection, without
    // reading: its errno, or 0. A hang-up alone is an orderly end whose data
    // must still be read first, and is none.
    int pendingError();

    State state;
    QSocketNotifier readNotifier{QSocketNotifier::Read};
    QSocketNotifier writeNotifier{QSocketNotifier::Write};

    WriteQueue queue;
    // What was still queued when the connection failed: never delivered, so
    // it stays among the bytes the peer has not acknowledged.
    qint64 lostQueued = 0;
    QByteArray received;

    bool readingPaused = false;
    bool peerEnded = false;
    bool shutdownPending = false;
    bool writeShut = false;

    // The connect attempt: look-up, addresses still to try, its time-out.
    int lookupId = -1;
    QList<QHostAddress> addresses;
    quint16 remotePort = 0;
    SocketError lastConnectError;
    QTimer connectTimer;
    // While reading is paused and nothing is queued, nothing watches the
    // descriptor: this looks now and then whether the peer has reset it.
    QTimer pausedWatch;

private:
    int m_fd = -1;
    ReadBlocks m_readBlocks;
};
