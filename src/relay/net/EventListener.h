#pragma once

#include "AcceptedConnection.h"
#include "ClientRefusal.h"
#include "SocketError.h"
#include "TimeLimits.h"

#include <QObject>

// The listening half of the socket layer: listens on a loopback port and
// hands out the connections it accepts; carrying one is an EventSocket's job.
// Every operation returns at once; events arrive on the event loop, never
// from inside an operation.
//
// One client is announced at a time: connectionRequest(id) names it, and it
// waits here until take(id) hands it out or refuse(id) resets it. Another
// client that comes meanwhile is reset at once, never queued. close() stops
// listening and resets a client still waiting: nothing outlives it.
//
// Which clients it serves: through a loopback port every local user could use
// this user's proxy access (and credentials), so a listener that can tell
// serves only its own user's clients; any other is reset as soon as it is
// accepted, before connectionRequest(), and clientRefused() says why.
class EventListener : public QObject {
    Q_OBJECT
public:
    enum class ClientUsers { OwnUser, AnyUser };

    using QObject::QObject;
    ~EventListener() override = default;

    // A real TCP listener on the event loop (PosixListener).
    static EventListener *createTcp(QObject *parent = nullptr);

    // Used by every later listen(); close() and take() leave it as set.
    virtual void setLocalPort(qint32 port) = 0;
    virtual qint32 localPort() const = 0;
    // Listens on 127.0.0.1:localPort, after ending any listening before.
    // Returns a set error if that fails.
    [[nodiscard]] virtual SocketError listen() = 0;
    virtual void close() = 0;
    // The client announced under requestId, for a socket to carry; none if
    // that is not the client waiting.
    virtual AcceptedConnection take(qint32 requestId) = 0;
    // Turns the announced client away at once with a reset.
    virtual void refuse(qint32 requestId) = 0;
    // OwnUser unless set otherwise.
    virtual void setClientUsers(ClientUsers users) = 0;
    virtual void setTimeLimits(const TimeLimits &limits) = 0;

Q_SIGNALS:
    void connectionRequest(qint32 requestId);
    // A client was reset as soon as it was accepted, and nothing else happened.
    void clientRefused(const ClientRefusal &refusal);
};
