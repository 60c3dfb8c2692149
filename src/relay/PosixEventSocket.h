#pragma once

#include "EventSocket.h"
#include "SendWorker.h"
#include "WriteQueue.h"

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <array>

class QHostInfo;

// EventSocket on a non-blocking POSIX socket watched by QSocketNotifier on the
// one event loop. Unlike QTcpSocket it keeps the write side open after the
// peer's end of stream, so a half-closed client still gets its reply.
//
// A large write is copied into the kernel by the socket's SendWorker while the
// event loop goes on; every event, the one for the write's end included, is
// still raised on the event loop.
//
// close() hands an open connection to a LingeringClose child, which sends what
// is queued, shuts the write side and discards late input until the peer
// closes: closing with unread input would make the kernel send a reset and the
// peer lose the tail of what was queued for it.
class PosixEventSocket final : public EventSocket {
    Q_OBJECT
public:
    static constexpr int ConnectTimeout = 30 * 1000;
    static constexpr qint64 ReadChunk = 1024 * 1024;
    static constexpr int ListenBacklog = 8;
    // After accept() fails for want of descriptors, wait this long before trying again.
    static constexpr int AcceptRetryDelay = 100;
    // While reading is paused and nothing is queued, nothing watches the
    // descriptor: look this often whether the peer has reset the connection.
    static constexpr int PausedResetCheck = 500;
    // Queued bytes from which a write goes to the send worker; smaller writes
    // (keystrokes, round trips) stay in line, where no thread hand-off delays them.
    static constexpr qint64 WorkerSendMin = 256 * 1024;
    // Read blocks handed on with their data that are kept for reuse.
    static constexpr int SpareBlocks = 3;

    explicit PosixEventSocket(QObject *parent = nullptr);
    ~PosixEventSocket() override;

    void close() override;
    void abort() override;
    void setLocalPort(qint32 port) override { m_localPort = port; }
    qint32 localPort() const override { return m_localPort; }
    [[nodiscard]] SocketError listen() override;
    void accept(qint32 requestId) override;
    void connectTo(const QString &host, const QString &port) override;
    void sendData(const QByteArray &data) override;
    QByteArray getData() override;
    QString remoteHost() const override { return m_remoteHost; }
    QString remoteHostIP() const override { return m_remoteHostIP; }

    void shutdownWrite() override;
    qint64 bytesToWrite() const override;
    void setReadingPaused(bool paused) override;
    void setConnectTimeout(int milliseconds) override { m_connectTimer.setInterval(milliseconds); }

    // Lingering closes still under way (for tests and the soak run).
    int lingeringCount() const;

private:
    enum class State { Closed, Listening, Resolving, Connecting, Connected, Failed };

    void watch(int fd);
    void unwatch();
    void updateNotifiers();
    void dropPending();
    void closeConnection(bool graceful);

    void onReadable();
    void onWritable();
    void acceptIncoming();
    void readIncoming();
    QByteArray takeReadBlock();
    void flushQueue();
    // Writes what is queued: a large queue on the worker (false), a small one
    // here (true unless that failed). raiseNow as for settleWorkerSend().
    bool writeQueue(bool raiseNow);
    void startWorkerSend();
    void onWorkerSendEnded(quint64 job);
    // Takes the queue back from the worker. Returns false if that ended the
    // connection (a failed write); raiseNow says whether the error may be
    // raised from here or must wait until the caller has returned.
    bool settleWorkerSend(bool raiseNow);
    void afterWrite(WriteQueue::Result r, int err, bool raiseNow);
    void shutdownNow();
    void finishConnect();

    void checkPausedForReset();

    void onLookup(const QHostInfo &info);
    void connectNextAddress();
    void fail(const SocketError &err);
    void enterFailed();
    void dropDescriptor();
    // Raises errorOccurred after the current operation returns, unless the socket is closed first.
    void failLater(const SocketError &err);

    State m_state = State::Closed;
    int m_fd = -1;
    qint32 m_localPort = 0;
    // Counts close()s, so that an event posted for an old connection is dropped.
    quint64 m_generation = 0;

    QPointer<QSocketNotifier> m_readNotifier;
    QPointer<QSocketNotifier> m_writeNotifier;
    bool m_readingPaused = false;
    bool m_peerEnded = false;
    bool m_shutdownPending = false;
    bool m_writeShut = false;
    bool m_acceptBackoff = false;

    QByteArray m_received;
    QByteArray m_readBuffer;
    // Blocks handed on by large reads. Once its last user has let go of one,
    // the next read reuses it: a fresh block's pages would have to be faulted
    // in and cleared by the kernel on every read, which costs as much as the
    // read's own copy.
    std::array<QByteArray, SpareBlocks> m_handedOn;
    int m_nextHandedOn = 0;
    WriteQueue m_queue;
    SendWorker m_sendWorker;
    // While the worker has the queue: how much it held then, and which job it is.
    qint64 m_workerBytes = 0;
    quint64 m_workerJob = 0;

    int m_pendingFd = -1;
    qint32 m_pendingId = 0;
    qint32 m_nextRequestId = 0;

    QString m_remoteHost;
    QString m_remoteHostIP;

    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    quint16 m_remotePort = 0;
    SocketError m_lastConnectError;
    QTimer m_connectTimer;
    QTimer m_pausedWatch;
};
