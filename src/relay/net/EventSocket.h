#pragma once

#include "ByteChannel.h"
#include "ClientOwner.h"
#include "SocketError.h"
#include "TimeLimits.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// The event-driven TCP socket the tunnel session talks to: a ByteChannel that
// also begins its connections. One object listens,
// then carries the connection it accepted; or it connects out. Every operation
// returns at once; outcomes arrive later as signals on the event loop, never
// from inside an operation.
//
// Promises the session relies on:
// - close() is allowed in any state and raises no further signal for the old
//   connection; the object can listen() or connectTo() again right away, while
//   bytes already given to sendData() still reach the peer before that
//   connection is closed. close() also ends a pause of reading.
// - localPort stays as set across close() and accept().
// - accept(id) right after close() on the object that raised
//   connectionRequest(id) carries that very connection.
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

    virtual void setLocalPort(qint32 port) = 0;
    virtual qint32 localPort() const = 0;
    // Listens on 127.0.0.1:localPort. Returns a set error if that fails.
    [[nodiscard]] virtual SocketError listen() = 0;
    virtual void accept(qint32 requestId) = 0;
    // Carries the connection that listener announced with
    // connectionRequest(requestId), while listener goes on listening (a
    // listener of its own that stays open for the whole run).
    virtual void acceptFrom(EventSocket &listener, qint32 requestId)
    {
        Q_UNUSED(listener);
        Q_UNUSED(requestId);
    }
    // Turns the announced connection away at once with a reset; nothing was
    // read from it or sent to it.
    virtual void refuse(qint32 requestId) { Q_UNUSED(requestId); }
    // The peer's end of stream (or a reset) has arrived, also while bytes
    // before it are still unread here: the peer sends nothing more.
    virtual bool peerHasEnded() const { return false; }
    // Host and port as typed; a port text that is not a port, or a host that
    // cannot be found, ends in errorOccurred() like any other failure.
    virtual void connectTo(const QString &host, const QString &port) = 0;
    virtual QString remoteHost() const = 0;
    virtual QString remoteHostIP() const = 0;
    // The peer's port, of an accepted connection or the one connected to; 0
    // before any, and from sockets that cannot tell.
    virtual quint16 remotePort() const { return 0; }
    virtual void setConnectTimeout(int milliseconds) = 0;
    // All limits at once: the connect time-out, and those its connections
    // are given up by (keepalive, the closing budget).
    virtual void setTimeLimits(const TimeLimits &limits) { setConnectTimeout(limits.connectTimeout); }
    // Hands the connection carried now, with what is queued and received,
    // to a new socket object (a child of parent), which goes on serving it;
    // this one is left with no connection. Null when the socket cannot hand
    // a connection on (the session then ends the connection instead).
    virtual EventSocket *detach(QObject *parent)
    {
        Q_UNUSED(parent);
        return nullptr;
    }
    // What the connection still owes its peer: queued here, or handed to the
    // kernel and not yet acknowledged. The closing budget counts it.
    virtual qint64 unacknowledgedBytes() const { return bytesToWrite(); }
    // Bytes the peer has acknowledged since the connection began (0 where
    // unknown): its progress, for the closing budget.
    virtual qint64 acknowledgedBytes() const { return 0; }

    // Which clients a listener serves. Through a loopback port every local
    // user could use this user's proxy access (and credentials), so a
    // listener that can tell serves only its own user's clients; any other
    // is reset at once, before connectionRequest(), and clientRefused() says so.
    enum class ClientUsers { OwnUser, AnyUser };
    virtual void setClientUsers(ClientUsers users) { Q_UNUSED(users); }

Q_SIGNALS:
    void connectionRequest(qint32 requestId);
    // A client was reset as soon as it was accepted, and nothing else
    // happened: owner is another user, or holds why no owner was found.
    void clientRefused(const ClientOwner::Answer &owner);
    void connected();
};
