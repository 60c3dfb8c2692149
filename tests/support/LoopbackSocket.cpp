/*
 * Drives a non-blocking TCP descriptor from the Qt event loop through a read and a write notifier.
 * Outgoing bytes gather in m_out and leave through flush(); incoming bytes gather in m_received.
 * The state, the queue and the closing flags decide which notifiers are on, so a change to them
 * must be followed by updateNotifiers(). A graceful close shuts the sending side once the queue is
 * empty, then waits for the peer's end or a time limit. closeDescriptor() is the common way into
 * the Closed state.
 */
#include "LoopbackSocket.h"

#include <QDeadlineTimer>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Also works for an IPv6 socket: the address is cut to the size of addr, and the port sits at the
// same place in both address types. 0 means the call failed.
quint16 portOf(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return rc == 0 ? ntohs(addr.sin_port) : 0;
}

} // namespace

LoopbackSocket::LoopbackSocket(QObject *parent) : QObject(parent)
{
    m_closeLimit.setSingleShot(true);
    m_closeLimit.setInterval(GracefulCloseLimit);
    // The peer did not end its side in time. This already runs from the event loop, so finished()
    // can go out directly.
    connect(&m_closeLimit, &QTimer::timeout, this, [this] {
        closeDescriptor();
        Q_EMIT finished();
    });
}

LoopbackSocket::LoopbackSocket(int fd, QObject *parent) : LoopbackSocket(parent)
{
    // Set before adopt(), whose updateNotifiers() enables reading by the state. The descriptor
    // must already be non-blocking, since adopt() does not make it so; this object closes it.
    m_state = State::Connected;
    adopt(fd);
    m_peerPort = portOf(fd, true);
}

LoopbackSocket::~LoopbackSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void LoopbackSocket::adopt(int fd)
{
    m_fd = fd;
    // Small writes leave as separate segments: tests that split a message into
    // single bytes must see them arrive that way.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_localPort = portOf(fd, false);
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LoopbackSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LoopbackSocket::onWritable);
    updateNotifiers();
}

void LoopbackSocket::connectToPort(quint16 port, Family family)
{
    Q_ASSERT(m_state == State::Unconnected);
    const bool mapped = family == Family::Ipv6Mapped;
    const int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errno);
        return;
    }
    // Has to precede connect(), because the receive window's scaling is settled in the handshake.
    if (m_receiveBufferSize > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBufferSize, sizeof m_receiveBufferSize);
    m_state = State::Connecting;
    adopt(fd);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (mapped) {
        auto &addr = reinterpret_cast<sockaddr_in6 &>(ss);
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
        len = sizeof addr;
    } else {
        auto &addr = reinterpret_cast<sockaddr_in &>(ss);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof addr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&ss), len) == 0) {
        m_localPort = portOf(fd, false);
        // Completed at once (common on loopback): report it from the event loop.
        QTimer::singleShot(0, this, [this] {
            // The write notifier may have finished the connect first, or the socket may have been
            // closed meanwhile; without this check connected() could be emitted twice.
            if (m_state == State::Connecting)
                finishConnect();
        });
        return;
    }
    if (errno != EINPROGRESS) {
        fail(errno);
        return;
    }
    // The kernel chooses the local port during connect(); when adopt() asked, the socket had none
    // yet.
    m_localPort = portOf(fd, false);
    updateNotifiers();
}

void LoopbackSocket::finishConnect()
{
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the connect attempt is over; SO_ERROR tells whether it succeeded.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        fail(err);
        return;
    }
    m_state = State::Connected;
    m_peerPort = portOf(m_fd, true);
    updateNotifiers();
    Q_EMIT connected();
    // Sends what was written while connecting and carries out a shutdown asked for then. A
    // connected() handler may have closed the socket, which flush() checks for.
    flush();
}

void LoopbackSocket::updateNotifiers()
{
    // After the peer's end the descriptor stays readable, so the notifier would fire without pause
    // if left on. Closing overrides a pause because the peer's end must still be read.
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_state == State::Connected && !m_peerEnded && (!m_readingPaused || m_closing));
    if (m_writeNotifier) {
        // An idle socket is nearly always writable, so this is on only while a connect, queued
        // bytes or a shutdown is pending.
        const bool wantWrite = m_state == State::Connecting
                               || (m_state == State::Connected && !m_writeShut
                                   && (bytesToWrite() > 0 || m_shutdownPending));
        m_writeNotifier->setEnabled(wantWrite);
    }
}

void LoopbackSocket::write(const QByteArray &data)
{
    if (m_state == State::Closed || m_writeShut || m_shutdownPending || data.isEmpty())
        return;
    m_out += data;
    if (m_state == State::Connected)
        flush();
}

void LoopbackSocket::flush()
{
    while (m_state == State::Connected && bytesToWrite() > 0) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outOffset, size_t(bytesToWrite()), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            fail(errno);
            return;
        }
        // A partial send just moves the offset: if the kernel takes 6000 of 10000 bytes, the next
        // send starts at 6000 with 4000 left.
        m_outOffset += n;
        m_bytesWritten += n;
    }
    if (m_state != State::Connected)
        return;
    if (bytesToWrite() == 0) {
        m_out.clear();
        m_outOffset = 0;
        // Waits for an empty queue, so that the end of stream follows the last queued byte.
        if (m_shutdownPending && !m_writeShut) {
            ::shutdown(m_fd, SHUT_WR);
            m_writeShut = true;
            m_shutdownPending = false;
        }
    }
    updateNotifiers();
    closeIfDone();
}

// Asks the kernel for sent bytes the peer has not acknowledged, together with those still in its
// send buffer; bytes waiting in m_out are not counted.
qint64 LoopbackSocket::unacknowledged() const
{
    int queued = 0;
    if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

void LoopbackSocket::shutdownWrite()
{
    if (m_state == State::Closed || m_writeShut)
        return;
    m_shutdownPending = true;
    if (m_state == State::Connected)
        flush();
}

void LoopbackSocket::closeGracefully()
{
    if (m_state == State::Closed)
        return;
    // Without a connection there is no orderly end to negotiate; bytes queued while connecting are
    // dropped.
    if (m_state != State::Connected) {
        closeDescriptor();
        emitLater(&LoopbackSocket::finished);
        return;
    }
    // Comes before shutdownWrite(), whose flush() may already find both sides ended and close the
    // socket.
    m_closing = true;
    m_closeLimit.start();
    shutdownWrite();
    updateNotifiers();
    // Needed when the sending side was shut earlier: shutdownWrite() then returns at once, without
    // reaching this check through flush().
    closeIfDone();
}

void LoopbackSocket::resetNow()
{
    if (m_fd >= 0) {
        // Lingering for zero seconds makes close() send a reset and discard unsent data.
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    closeDescriptor();
    emitLater(&LoopbackSocket::finished);
}

// While paused, incoming data stays in the kernel; once its buffer is full, TCP flow control holds
// the peer back.
void LoopbackSocket::setReadingPaused(bool paused)
{
    m_readingPaused = paused;
    updateNotifiers();
}

QByteArray LoopbackSocket::takeReceived()
{
    // m_receivedTotal is left alone, so it goes on counting bytes already taken.
    return std::exchange(m_received, {});
}

void LoopbackSocket::onReadable()
{
    if (m_state != State::Connected)
        return;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    bool gotData = false;
    // Bounded per activation so that a fast peer cannot starve the other sockets.
    for (int round = 0; round < m_readsPerWakeUp; ++round) {
        const ssize_t n = ::recv(m_fd, block.data(), size_t(block.size()), 0);
        if (n > 0) {
            m_receivedTotal += n;
            m_received.append(block.constData(), n);
            gotData = true;
            continue;
        }
        if (n == 0) {
            m_peerEnded = true;
            // Data read in this same wake-up is announced before the end of stream, so a peerEnd()
            // handler finds the stream complete.
            updateNotifiers();
            if (gotData)
                Q_EMIT readyRead();
            Q_EMIT peerEnd();
            closeIfDone();
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        // Saved first, as a readyRead() handler may make calls that overwrite errno.
        const int err = errno;
        if (gotData)
            Q_EMIT readyRead();
        fail(err);
        return;
    }
    if (gotData)
        Q_EMIT readyRead();
}

void LoopbackSocket::onWritable()
{
    if (m_state == State::Connecting) {
        finishConnect();
        return;
    }
    // A wake-up for a pending shutdown alone, with nothing queued, must not count as drained.
    const bool hadQueue = bytesToWrite() > 0;
    flush();
    if (hadQueue && m_state == State::Connected && bytesToWrite() == 0)
        Q_EMIT drained();
}

void LoopbackSocket::closeIfDone()
{
    if (!m_closing || m_state != State::Connected)
        return;
    // One direction ending is not enough: the peer may still be sending after our side is shut.
    if (m_writeShut && m_peerEnded) {
        closeDescriptor();
        emitLater(&LoopbackSocket::finished);
    }
}

void LoopbackSocket::fail(int err)
{
    m_error = err;
    closeDescriptor();
    // Signals wait for the event loop, so callers such as flush() can return before a handler
    // runs. With this as context, the timer does nothing once the object is destroyed.
    QTimer::singleShot(0, this, [this, err] {
        Q_EMIT failed(err);
        Q_EMIT finished();
    });
}

void LoopbackSocket::closeDescriptor()
{
    m_closeLimit.stop();
    // Notifiers go first: none may fire for a descriptor number the kernel hands out again.
    for (QPointer<QSocketNotifier> *n : {&m_readNotifier, &m_writeNotifier}) {
        // Deleted later because this can run inside the notifier's own activated() signal.
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Closed;
}

void LoopbackSocket::emitLater(void (LoopbackSocket::*signal)())
{
    QTimer::singleShot(0, this, [this, signal] { Q_EMIT(this->*signal)(); });
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::connectWhenListening(quint16 port, int attempts, int waitMs,
                                                                     QString *why)
{
    // A program's start takes seconds on a loaded machine: the pause between
    // refused tries grows, so that the tries span waitMs, not a fixed count
    // of short pauses.
    const QDeadlineTimer deadline(waitMs);
    int pause = FirstRefusedPause;
    int attempt = 0;
    for (; attempt < attempts; ++attempt) {
        // A refused socket ends up Closed and cannot connect again, so each try needs a new one.
        auto client = std::make_unique<LoopbackSocket>();
        client->connectToPort(port);
        if (!QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, waitMs))
            break;
        if (client->isConnected())
            return client;
        // Only a refusal is worth retrying, as the program may not be listening yet; other errors
        // end the search.
        if (client->error() != ECONNREFUSED || deadline.hasExpired())
            break;
        // The pause is cut to the time left, but is at least 1 ms: a pause of 200 with 50 ms left
        // becomes 50.
        QTest::qWait(int(qMin<qint64>(pause, qMax<qint64>(1, deadline.remainingTime()))));
        pause = qMin(2 * pause, LastRefusedPause);
    }
    *why = QStringLiteral("nothing listens on %1 (%2 tries in %3 ms)")
               .arg(port)
               .arg(attempt + 1)
               .arg(waitMs - qMax<qint64>(0, deadline.remainingTime()));
    return nullptr;
}
