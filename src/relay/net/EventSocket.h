#pragma once

#include "AcceptedConnection.h"
#include "ByteChannel.h"
#include "ClosingBudget.h"
#include "SocketError.h"
#include "TimeLimits.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// The event-driven TCP connection the tunnel talks to: a ByteChannel that
// also begins its connection, by connecting out or by carrying one that a
// listener (EventListener) accepted. Every operation returns at once;
// outcomes arrive later as signals on the event loop, never from inside an
// operation.
//
// Promises the session relies on:
// - close() is allowed in any state and raises no further signal for the old
//   connection; the object can carry() or connectTo() again right away, while
//   bytes already given to sendData() still reach the peer before that
//   connection is closed. close() also ends a pause of reading.
// - The peer's orderly end of stream raises closed(), after a dataArrival()
//   for every byte it sent first; the write side stays usable until close().
// - Refusal, reset, unknown host and time-out raise errorOccurred().
class EventSocket : public ByteChannel {
    Q_OBJECT
public:
    using ByteChannel::ByteChannel;
    ~EventSocket() override = default;

    // A real TCP socket on the event loop (PosixEventSocket).
    static EventSocket *createTcp(QObject *parent = nullptr);

    // Carries the connection a listener handed out, after ending whatever
    // this socket had; one that holds no connection changes nothing.
    virtual void carry(AcceptedConnection &&connection) = 0;
    // Host and port as typed; a port text that is not a port, or a host that
    // cannot be found, ends in errorOccurred() like any other failure.
    virtual void connectTo(const QString &host, const QString &port) = 0;
    // The peer's end of stream (or a reset) has arrived, also while bytes
    // before it are still unread here: the peer sends nothing more.
    virtual bool peerHasEnded() const = 0;
    virtual QString remoteHost() const = 0;
    virtual QString remoteHostIP() const = 0;
    // The peer's port, of a carried connection or the one connected to; 0
    // before any.
    virtual quint16 remotePort() const = 0;
    virtual void setConnectTimeout(int milliseconds) = 0;
    // All limits at once: the connect time-out, and those its connections
    // are given up by (keepalive, the closing budget).
    virtual void setTimeLimits(const TimeLimits &limits) = 0;
    // The program's closing budget, which its connections join while they
    // close (none: they close outside any budget, as only tests want).
    virtual void setClosingBudget(ClosingBudget *budget) = 0;
    // Hands the connection carried now, with what is queued and received,
    // to a new socket object (a child of parent), which goes on serving it;
    // this one is left with no connection. Null when the socket cannot hand
    // a connection on (the session then ends the connection instead).
    virtual EventSocket *detach(QObject *parent) = 0;
    // What the connection still owes its peer: queued here, or handed to the
    // kernel and not yet acknowledged. The closing budget counts it.
    virtual qint64 unacknowledgedBytes() const = 0;
    // Bytes the peer has acknowledged since the connection began (0 where
    // unknown): its progress, for the closing budget.
    virtual qint64 acknowledgedBytes() const = 0;

Q_SIGNALS:
    void connected();
};
