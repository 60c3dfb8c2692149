#include "SocketConnection.h"

#include "SocketAddress.h"

#include <QHostInfo>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SocketConnection::SocketConnection(State state, QObject *parent) : QObject(parent), state(state)
{
    connectTimer.setSingleShot(true);
}

SocketConnection::~SocketConnection()
{
    stopWatching();
    if (m_fd >= 0)
        ::close(m_fd);
}

void SocketConnection::setDescriptor(int fd)
{
    m_fd = fd;
    readNotifier.setSocket(fd);
    writeNotifier.setSocket(fd);
}

int SocketConnection::releaseDescriptor()
{
    readNotifier.setEnabled(false);
    writeNotifier.setEnabled(false);
    return std::exchange(m_fd, -1);
}

void SocketConnection::stopWatching()
{
    connectTimer.stop();
    pausedWatch.stop();
    if (lookupId >= 0) {
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
    }
    readNotifier.setEnabled(false);
    writeNotifier.setEnabled(false);
}

qint64 SocketConnection::readOnce()
{
    QByteArray chunk;
    const qint64 n = m_readBlocks.read(m_fd, &chunk);
    if (n <= 0)
        return n;
    if (received.isEmpty())
        received = std::move(chunk);
    else
        received += chunk;
    return n;
}

bool SocketConnection::readRemaining()
{
    if (m_fd < 0)
        return false;
    int bufferSize = 0;
    socklen_t len = sizeof bufferSize;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, &len) != 0)
        return false;
    qint64 total = 0;
    while (total < bufferSize) {
        const qint64 n = readOnce();
        if (n <= 0)
            break;
        total += n;
    }
    return total > 0;
}

void SocketConnection::updateWatching()
{
    if (m_fd < 0)
        return;
    bool wantRead = false;
    bool wantWrite = false;
    switch (state) {
    case State::Connecting:
        wantWrite = true;
        break;
    case State::Connected:
        wantRead = !readingPaused && !peerEnded;
        wantWrite = !queue.isEmpty();
        break;
    case State::Resolving:
    case State::Failed:
        break;
    }
    if (readNotifier.isEnabled() != wantRead)
        readNotifier.setEnabled(wantRead);
    if (writeNotifier.isEnabled() != wantWrite)
        writeNotifier.setEnabled(wantWrite);
    const bool unwatched = state == State::Connected && !wantRead && !wantWrite && readingPaused;
    if (unwatched != pausedWatch.isActive()) {
        if (unwatched)
            pausedWatch.start();
        else
            pausedWatch.stop();
    }
}

int SocketConnection::takeError()
{
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        return errno;
    return soError;
}

bool SocketConnection::endHasArrived() const
{
    // The kernel marks the end of stream (POLLRDHUP) as soon as it arrives,
    // however many bytes before it are still to be read.
    pollfd p{m_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int SocketConnection::pendingError()
{
    // poll() reports a pending error even when no event is asked for.
    pollfd p{m_fd, 0, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLERR))
        return 0;
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    return soError ? soError : ECONNRESET;
}

std::optional<QHostAddress> SocketConnection::connectToNextAddress()
{
    while (!addresses.isEmpty()) {
        const QHostAddress addr = addresses.takeFirst();
        sockaddr_storage ss;
        const socklen_t len = SocketAddress::toSockaddr(addr, remotePort, &ss);
        const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastConnectError = SocketError::fromErrno(errno);
            continue;
        }
        SocketAddress::setNoDelay(fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS) {
            lastConnectError = SocketError::fromErrno(errno);
            ::close(fd);
            continue;
        }
        setDescriptor(fd);
        state = State::Connecting;
        return addr;
    }
    if (!lastConnectError)
        lastConnectError = SocketError::hostNotFound();
    return std::nullopt;
}

void SocketConnection::takeOver(SocketConnection &other)
{
    setDescriptor(other.releaseDescriptor());
    queue = std::exchange(other.queue, {});
    lostQueued = std::exchange(other.lostQueued, 0);
    received = std::exchange(other.received, {});
    readingPaused = other.readingPaused;
    peerEnded = other.peerEnded;
    shutdownPending = other.shutdownPending;
    writeShut = other.writeShut;
}
