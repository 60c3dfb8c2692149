#pragma once

#include "EventSocket.h"
#include "SocketConnection.h"
#include "TimeLimits.h"

class QHostInfo;

// EventSocket on a non-blocking POSIX socket watched by QSocketNotifier on the
// one event loop. Unlike QTcpSocket it keeps the write side open after the
// peer's end of stream, so a half-closed client still gets its reply.
//
// The life of a connection, in the order of this class's code:
// - it begins with listen(), accept() or connectTo(), each of which first
//   ends whatever the socket had and then makes one SocketConnection that
//   holds all of the new connection's state;
// - while it lives, the notifiers read what arrives (dataArrival, closed at
//   the peer's end of stream) and write what is queued, as far as the kernel
//   takes it, the rest when the descriptor is writable again;
// - it ends in end(), the one way out, in one of two modes: Graceful hands an
//   open connection to a LingeringClose, which delivers what is queued and
//   then closes; Abort ends it with a reset. close() is Graceful; abort(), a
//   failure and the destructor (the program is ending: its connections are
//   cut) are Abort. Ending drops the SocketConnection, and with it every bit
//   of the old connection's state;
// - a failure goes through fail(), the one way to fail: it stops the
//   connection, then reportFailure() hands on whatever the kernel still holds
//   for it (every byte that arrived before the failure is delivered first),
//   raises errorOccurred and ends the connection.
//
// No event is raised from inside an operation: each public operation holds an
// OperationScope, and a failure found while one is open is reported from the
// event loop once the operation has returned.
class PosixEventSocket final : public EventSocket {
    Q_OBJECT
public:
    static constexpr int ConnectTimeout = TimeLimits{}.connectTimeout;
    // One client is served at a time, so the backlog only has to hold the few
    // that connect while the previous one is being accepted; they are refused.
    static constexpr int ListenBacklog = 8;
    // After accept() fails for want of descriptors, wait this long before trying again.
    static constexpr int AcceptRetryDelay = 100;
    // A client is accepted only while this many descriptors are free besides
    // its own: its proxy connection and the listener made again after it take
    // one each, and a host look-up, a thread's wake-up pipe or a sanitizer's
    // check take a few of their own now and then. A process with none left
    // fails in whatever needs one next; a client for whom there are too few
    // waits in the backlog, as when accept() itself fails, and is accepted
    // once closing connections have given theirs back.
    static constexpr int SpareDescriptors = 8;
    // While reading is paused and nothing is queued, nothing watches the
    // descriptor: look this often whether the peer has reset the connection.
    static constexpr int PausedResetCheck = 500;

    explicit PosixEventSocket(QObject *parent = nullptr);
    ~PosixEventSocket() override;

    void close() override;
    void abort() override;
    void setLocalPort(qint32 port) override { m_localPort = port; }
    qint32 localPort() const override { return m_localPort; }
    [[nodiscard]] SocketError listen() override;
    void accept(qint32 requestId) override;
    void acceptFrom(EventSocket &listener, qint32 requestId) override;
    void refuse(qint32 requestId) override;
    bool peerHasEnded() const override;
    void connectTo(const QString &host, const QString &port) override;
    void sendData(const QByteArray &data) override;
    QByteArray getData() override;
    QString remoteHost() const override { return m_remoteHost; }
    QString remoteHostIP() const override { return m_remoteHostIP; }
    quint16 remotePort() const override { return m_remotePort; }

    void shutdownWrite() override;
    qint64 bytesToWrite() const override;
    void setReadingPaused(bool paused) override;
    void setConnectTimeout(int milliseconds) override;
    void setTimeLimits(const TimeLimits &limits) override;
    EventSocket *detach(QObject *parent) override;
    // OwnUser unless set otherwise.
    void setClientUsers(ClientUsers users) override { m_clientUsers = users; }
    // How the owner of a client is found (tests make it fail).
    void setClientOwner(const ClientOwner &owner) { m_clientOwner = owner; }
    qint64 unacknowledgedBytes() const override;
    qint64 acknowledgedBytes() const override;

private:
    using State = SocketConnection::State;
    class OperationScope;

    // Beginning.
    SocketConnection *beginConnection(State state);
    // Carries fd, a connection accepted from a listener.
    void carryAccepted(int fd);
    // The announced connection, taken from this listener (-1 if not that one).
    int takePending(qint32 requestId);
    void onLookup(const QHostInfo &info);
    void connectNextAddress();
    void finishConnect();

    // Living.
    void updateNotifiers();
    void onReadable();
    void acceptIncoming();
    // The listener's check of an accepted client: false (and the client
    // reset, clientRefused raised) when it is not this user's to serve.
    bool admits(int fd);
    void readIncoming();
    void checkPausedForReset();
    void onWritable();
    void flushQueue();
    // Writes what is queued, in line: the chunk just read is still in this
    // core's cache, and the traffic log's copy is a thread's of its own, so a
    // send thread only added a hand-off and a third busy thread (measured:
    // slower both ways, log on and off). False if the write failed.
    bool writeQueue();
    bool afterWrite(const WriteQueue::Outcome &outcome);
    void shutdownNow();

    // Ending.
    void end(Ending how);
    void dropPending();
    void fail(const SocketError &err);
    void reportFailure(const SocketError &err, bool established);

    SocketConnection *m_conn = nullptr;
    // Public operations under way (they may nest: a handler of one socket
    // calls another operation of it).
    int m_operationDepth = 0;

    qint32 m_localPort = 0;
    int m_connectTimeout = ConnectTimeout;
    // Handed to each connection's keepalive and lingering close.
    TimeLimits m_limits;
    // A connection accepted from the listener and not yet taken by accept().
    int m_pendingFd = -1;
    qint32 m_pendingId = 0;
    qint32 m_nextRequestId = 0;
    ClientUsers m_clientUsers = ClientUsers::OwnUser;
    ClientOwner m_clientOwner;

    QString m_remoteHost;
    QString m_remoteHostIP;
    quint16 m_remotePort = 0;
    // A socket made by detach() may be deleted before its connection has
    // finished closing: its lingering closes then belong to this owner.
    QObject *m_lingerOwner = nullptr;
};
