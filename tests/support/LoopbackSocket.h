#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

// A TCP connection on 127.0.0.1 over a raw non-blocking socket, driven by the
// event loop. Tests need what QTcpSocket cannot give: an end of stream in one
// direction only (shutdownWrite) with the other still open, a peer's end of
// stream that leaves the write side usable, and a reset on demand.
//
// Everything received is kept in received() until takeReceived(); test waits
// poll it with QTRY_*. Signals are emitted from the event loop only, never
// from inside a call.
class LoopbackSocket : public QObject {
    Q_OBJECT
public:
    enum class State { Unconnected, Connecting, Connected, Closed };

    // After a close with unread input, or when the peer never ends its side,
    // closeGracefully() gives up waiting after this long.
    static constexpr int GracefulCloseLimit = 5000;
    static constexpr qsizetype ReadBlock = 256 * 1024;

    explicit LoopbackSocket(QObject *parent = nullptr);
    // Takes over a connected descriptor (from accept).
    LoopbackSocket(int fd, QObject *parent);
    ~LoopbackSocket() override;

    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;

    // How the client reaches 127.0.0.1: from an IPv4 socket, or from an IPv6
    // one connected to ::ffff:127.0.0.1 (as dual-stack runtimes do).
    enum class Family { Ipv4, Ipv6Mapped };

    // Connects to 127.0.0.1:port; ends in connected() or failed().
    void connectToPort(quint16 port, Family family = Family::Ipv4);
    // A client connected to port, trying again while it is refused (a program
    // that has just started may not listen yet): up to attempts tries within
    // waitMs, paused FirstRefusedPause ms after the first refusal and twice as
    // long after each next one, up to LastRefusedPause. Null, with the reason
    // in why, if none connects.
    static constexpr int FirstRefusedPause = 5;
    static constexpr int LastRefusedPause = 100;
    static std::unique_ptr<LoopbackSocket> connectWhenListening(quint16 port, int attempts, int waitMs, QString *why);
    // Before connectToPort(): a small receive buffer keeps the window small, so
    // that a slow reader makes the peer's own send buffer fill up.
    void setReceiveBufferSize(int bytes) { m_receiveBufferSize = bytes; }
    // Reads at most this many blocks per wake-up (64 unless set), so that a
    // reader that paces itself after each readyRead() is held to its pace.
    void setReadsPerWakeUp(int reads) { m_readsPerWakeUp = reads; }

    State state() const { return m_state; }
    bool isConnected() const { return m_state == State::Connected; }
    bool isClosed() const { return m_state == State::Closed; }
    // errno of a failed connect or a broken connection; 0 while none happened.
    int error() const { return m_error; }
    quint16 localPort() const { return m_localPort; }
    quint16 peerPort() const { return m_peerPort; }

    // Queued; leaves in call order. Writes given before the connection is up wait for it.
    void write(const QByteArray &data);
    qint64 bytesToWrite() const { return m_out.size() - m_outOffset; }
    qint64 bytesWritten() const { return m_bytesWritten; }
    // Bytes handed to the kernel that the peer's kernel has not acknowledged yet
    // (SIOCOUTQ): bytesWritten() minus this is what has reached the peer's host.
    qint64 unacknowledged() const;
    // Ends our sending direction once the queue is sent; reading goes on.
    void shutdownWrite();
    bool isWriteShut() const { return m_writeShut; }
    // Sends what is queued, ends our side, goes on reading what still arrives
    // (even while paused) and closes once the peer has ended its side too: a close with unread input
    // would make the kernel answer with a reset.
    void closeGracefully();
    // Closes at once with a reset (SO_LINGER 0).
    void resetNow();

    // While paused nothing is read, so the peer is held back by TCP.
    void setReadingPaused(bool paused);

    const QByteArray &received() const { return m_received; }
    QByteArray takeReceived();
    qint64 receivedTotal() const { return m_receivedTotal; }
    // The peer's orderly end of stream has been read.
    bool peerEnded() const { return m_peerEnded; }

Q_SIGNALS:
    void connected();
    void readyRead();
    void peerEnd();
    void failed(int error);
    // The write queue is empty again.
    void drained();
    // The descriptor is closed (after closeGracefully, resetNow or a failure).
    void finished();

private:
    void adopt(int fd);
    void updateNotifiers();
    void onReadable();
    void onWritable();
    void flush();
    void finishConnect();
    void fail(int err);
    void closeDescriptor();
    void closeIfDone();
    void emitLater(void (LoopbackSocket::*signal)());

    State m_state = State::Unconnected;
    int m_fd = -1;
    int m_error = 0;
    quint16 m_localPort = 0;
    quint16 m_peerPort = 0;
    int m_receiveBufferSize = 0;
    int m_readsPerWakeUp = 64;

    QPointer<QSocketNotifier> m_readNotifier;
    QPointer<QSocketNotifier> m_writeNotifier;
    bool m_readingPaused = false;
    bool m_peerEnded = false;
    bool m_shutdownPending = false;
    bool m_writeShut = false;
    bool m_closing = false;

    QByteArray m_out;
    qsizetype m_outOffset = 0;
    qint64 m_bytesWritten = 0;
    QByteArray m_received;
    qint64 m_receivedTotal = 0;
    QTimer m_closeLimit;
};
