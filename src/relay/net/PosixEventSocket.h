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
// - it begins with carry() (a connection a listener accepted) or connectTo(),
//   each of which first ends whatever the socket had and then makes one
//   SocketConnection that holds all of the new connection's state;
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
    explicit PosixEventSocket(QObject *parent = nullptr);
    ~PosixEventSocket() override;

    void close() override;
    void abort() override;
    void carry(AcceptedConnection &&connection) override;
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
    void setClosingBudget(ClosingBudget *budget) override { m_closingBudget = budget; }
    qint64 unacknowledgedBytes() const override;
    qint64 acknowledgedBytes() const override;

private:
    using State = SocketConnection::State;
    class OperationScope;

    // Beginning.
    SocketConnection *beginConnection(State state);
    void onLookup(const QHostInfo &info);
    void connectNextAddress();
    void finishConnect();

    // Living.
    void updateNotifiers();
    void onReadable();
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
    void fail(const SocketError &err);
    void reportFailure(const SocketError &err, bool established);

    SocketConnection *m_conn = nullptr;
    // Public operations under way (they may nest: a handler of one socket
    // calls another operation of it).
    int m_operationDepth = 0;

    // The connect time-out, and what each connection's keepalive, paused
    // watch and lingering close are given.
    TimeLimits m_limits;
    ClosingBudget *m_closingBudget = nullptr;

    QString m_remoteHost;
    QString m_remoteHostIP;
    quint16 m_remotePort = 0;
    // A socket made by detach() may be deleted before its connection has
    // finished closing: its lingering closes then belong to this owner.
    QObject *m_lingerOwner = nullptr;
};
