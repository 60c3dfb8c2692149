#pragma once

#include "ByteChannel.h"
#include "EventListener.h"
#include "EventSocket.h"

// The session's client side as the window's steps use it: one object that
// listens and then carries the client it accepted (Listen, ConnectionRequest,
// Close, then Accept on the same object; LocalPort kept throughout), made of
// a listener and the socket that carries what the listener hands out.
//
// It is either listening or carrying, never both: listen() ends a carried
// connection first, accept() stops listening. A client announced by the
// listener is held only while connectionRequest() is being handled, so that
// the handler may close() this object (listening stops) and then accept()
// the client; one the handler did not accept is reset when it returns.
//
// As a ByteChannel it is the carried connection: its operations and
// signals are the carrying socket's.
class WinsockIn final : public ByteChannel {
    Q_OBJECT
public:
    // Takes both over as its children.
    WinsockIn(EventListener *listener, EventSocket *socket, QObject *parent = nullptr);
    // On a real TCP listener and socket.
    static WinsockIn *createTcp(QObject *parent = nullptr);

    void setLocalPort(qint32 port) { m_listener->setLocalPort(port); }
    qint32 localPort() const { return m_listener->localPort(); }
    [[nodiscard]] SocketError listen();
    // Carries the client announced under requestId (nothing if that is not it).
    void accept(qint32 requestId);
    // Carries a connection taken from another listener (the command's own,
    // open for the whole run).
    void carry(AcceptedConnection &&connection);

    void sendData(const QByteArray &data) override { m_socket->sendData(data); }
    QByteArray getData() override { return m_socket->getData(); }
    qint64 bytesToWrite() const override { return m_socket->bytesToWrite(); }
    void shutdownWrite() override { m_socket->shutdownWrite(); }
    void setReadingPaused(bool paused) override { m_socket->setReadingPaused(paused); }
    // Both stop: listening and the carried connection.
    void close() override;
    void abort() override;

    bool peerHasEnded() const { return m_socket->peerHasEnded(); }
    QString remoteHost() const { return m_socket->remoteHost(); }
    QString remoteHostIP() const { return m_socket->remoteHostIP(); }
    quint16 remotePort() const { return m_socket->remotePort(); }
    void setTimeLimits(const TimeLimits &limits);
    void setClosingBudget(ClosingBudget *budget) { m_socket->setClosingBudget(budget); }
    void setClientUsers(EventListener::ClientUsers users) { m_listener->setClientUsers(users); }
    // Hands the carried connection on (EventSocket::detach); nothing is carried after.
    EventSocket *detach(QObject *parent);

Q_SIGNALS:
    void connectionRequest(qint32 requestId);
    void clientRefused(const ClientRefusal &refusal);

private:
    void onConnectionRequest(qint32 requestId);

    EventListener *m_listener;
    EventSocket *m_socket;
    // The client being announced, until accept() carries it.
    AcceptedConnection m_announced;
    bool m_carrying = false;
};
