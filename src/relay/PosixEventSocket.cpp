#include "PosixEventSocket.h"

#include "LingeringClose.h"
#include "PortText.h"
#include "HostText.h"

#include <QHostInfo>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void setNoDelay(int fd)
{
    // Interactive traffic (a keystroke, a 1-byte round trip) must not wait for
    // Nagle's algorithm; bulk data goes out in large writes anyway.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a reset: for connections refused on arrival and for aborts.
void abortFd(int fd)
{
    const linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

QString peerAddressText(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return {};
    QHostAddress addr(reinterpret_cast<const sockaddr *>(&ss));
    if (addr.protocol() == QAbstractSocket::IPv6Protocol) {
        bool ok = false;
        const QHostAddress v4(addr.toIPv4Address(&ok));
        if (ok)
            addr = v4;
    }
    return addr.toString();
}

} // namespace

PosixEventSocket::PosixEventSocket(QObject *parent) : EventSocket(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(ConnectTimeout);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(SocketError::make(SocketError::TimedOut, QStringLiteral("Connection timed out")));
    });
    m_pausedWatch.setInterval(PausedResetCheck);
    connect(&m_pausedWatch, &QTimer::timeout, this, &PosixEventSocket::checkPausedForReset);
}

PosixEventSocket::~PosixEventSocket()
{
    // The program is ending: connections end with it, nothing more is sent.
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    dropDescriptor();
    dropPending();
}

qint64 PosixEventSocket::bytesToWrite() const
{
    // While the worker writes, all it was given counts as still queued.
    return m_sendWorker.busy() ? m_workerBytes : m_queue.size();
}

int PosixEventSocket::lingeringCount() const
{
    return static_cast<int>(findChildren<LingeringClose *>(Qt::FindDirectChildrenOnly).size());
}

void PosixEventSocket::watch(int fd)
{
    m_fd = fd;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &PosixEventSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &PosixEventSocket::onWritable);
}

void PosixEventSocket::unwatch()
{
    m_pausedWatch.stop();
    // The notifiers may be the very ones whose activation is running now.
    for (QSocketNotifier *n : {m_readNotifier.data(), m_writeNotifier.data()}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier.clear();
    m_writeNotifier.clear();
}

void PosixEventSocket::updateNotifiers()
{
    if (!m_readNotifier)
        return;
    bool wantRead = false;
    bool wantWrite = false;
    switch (m_state) {
    case State::Listening:
        wantRead = !m_acceptBackoff;
        break;
    case State::Connecting:
        wantWrite = true;
        break;
    case State::Connected:
        wantRead = !m_readingPaused && !m_peerEnded;
        wantWrite = !m_sendWorker.busy() && !m_queue.isEmpty();
        break;
    default:
        break;
    }
    if (m_readNotifier->isEnabled() != wantRead)
        m_readNotifier->setEnabled(wantRead);
    if (m_writeNotifier->isEnabled() != wantWrite)
        m_writeNotifier->setEnabled(wantWrite);
    const bool unwatched = m_state == State::Connected && !wantRead && !wantWrite && m_readingPaused;
    if (unwatched != m_pausedWatch.isActive()) {
        if (unwatched)
            m_pausedWatch.start();
        else
            m_pausedWatch.stop();
    }
}

void PosixEventSocket::checkPausedForReset()
{
    if (m_state != State::Connected) {
        m_pausedWatch.stop();
        return;
    }
    // poll() reports a pending error even when no event is asked for. A
    // hang-up alone is an orderly end whose data must still be read first.
    pollfd p{m_fd, 0, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLERR))
        return;
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    fail(SocketError::fromErrno(soError ? soError : ECONNRESET));
}

void PosixEventSocket::dropPending()
{
    if (m_pendingFd >= 0) {
        abortFd(m_pendingFd);
        m_pendingFd = -1;
    }
}

void PosixEventSocket::close()
{
    closeConnection(true);
}

void PosixEventSocket::abort()
{
    closeConnection(false);
}

void PosixEventSocket::closeConnection(bool graceful)
{
    ++m_generation;
    m_connectTimer.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    const State was = m_state;
    // The queue comes back from the worker as it stands; a failed write leaves
    // the lingering close to find the connection gone.
    m_sendWorker.wait();
    unwatch();
    if (m_fd >= 0) {
        if (was == State::Connected && !graceful)
            abortFd(m_fd);
        else if (was == State::Connected)
            new LingeringClose(m_fd, std::exchange(m_queue, {}), m_writeShut, this);
        else
            ::close(m_fd);
        m_fd = -1;
    }
    // A connection that arrived while listening is kept for accept().
    if (was != State::Listening)
        dropPending();
    m_state = State::Closed;
    m_queue.clear();
    m_received.clear();
    m_handedOn = {};
    m_readingPaused = false;
    m_peerEnded = false;
    m_shutdownPending = false;
    m_writeShut = false;
    m_acceptBackoff = false;
    m_addresses.clear();
}

SocketError PosixEventSocket::listen()
{
    if (m_state != State::Closed)
        close();
    dropPending();
    if (m_localPort < 1 || m_localPort > 65535)
        return SocketError::make(SocketError::InvalidArgument, QStringLiteral("Invalid port"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SocketError::fromErrno(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<quint16>(m_localPort));
    // Loopback only: whoever reaches the listener uses the proxy as this user.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, ListenBacklog) != 0) {
        const SocketError err = SocketError::fromErrno(errno);
        ::close(fd);
        return err;
    }
    watch(fd);
    m_state = State::Listening;
    updateNotifiers();
    return {};
}

void PosixEventSocket::accept(qint32 requestId)
{
    if (m_pendingFd < 0 || requestId != m_pendingId)
        return;
    if (m_state != State::Closed)
        close();
    const int fd = std::exchange(m_pendingFd, -1);
    setNoDelay(fd);
    m_remoteHostIP = peerAddressText(fd);
    m_remoteHost = m_remoteHostIP;
    watch(fd);
    m_state = State::Connected;
    updateNotifiers();
}

void PosixEventSocket::connectTo(const QString &host, const QString &port)
{
    if (m_state != State::Closed)
        close();
    dropPending();
    if (const QString address = unbracketedHost(host); address != host) {
        connectTo(address, port);
        return;
    }
    m_remoteHost = host;
    m_remoteHostIP.clear();
    m_lastConnectError = {};
    m_state = State::Resolving;
    m_connectTimer.start();

    const auto portNumber = parsePortText(port);
    if (!portNumber) {
        failLater(SocketError::make(SocketError::InvalidArgument,
                                    QStringLiteral("Invalid port \"%1\"").arg(port)));
        return;
    }
    m_remotePort = *portNumber;
    if (host.isEmpty()) {
        failLater(SocketError::hostNotFound());
        return;
    }
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        m_addresses = {literal};
        connectNextAddress();
        return;
    }
    // The look-up runs off the event loop; its answer comes back as an event.
    m_lookupId = QHostInfo::lookupHost(host, this, &PosixEventSocket::onLookup);
}

void PosixEventSocket::onLookup(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId || m_state != State::Resolving)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(SocketError::hostNotFound());
        return;
    }
    m_addresses = info.addresses();
    connectNextAddress();
}

// Tries the remaining addresses in order (a name such as localhost may have an
// IPv6 and an IPv4 address, and the proxy may listen on only one of them).
void PosixEventSocket::connectNextAddress()
{
    while (!m_addresses.isEmpty()) {
        const QHostAddress addr = m_addresses.takeFirst();
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (addr.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *sa6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sa6->sin6_family = AF_INET6;
            sa6->sin6_port = htons(m_remotePort);
            const Q_IPV6ADDR a = addr.toIPv6Address();
            memcpy(&sa6->sin6_addr, a.c, sizeof a.c);
            sa6->sin6_scope_id = addr.scopeId().toUInt();
            len = sizeof *sa6;
        } else {
            auto *sa4 = reinterpret_cast<sockaddr_in *>(&ss);
            sa4->sin_family = AF_INET;
            sa4->sin_port = htons(m_remotePort);
            sa4->sin_addr.s_addr = htonl(addr.toIPv4Address());
            len = sizeof *sa4;
        }
        const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastConnectError = SocketError::fromErrno(errno);
            continue;
        }
        setNoDelay(fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS) {
            m_lastConnectError = SocketError::fromErrno(errno);
            ::close(fd);
            continue;
        }
        m_remoteHostIP = addr.toString();
        watch(fd);
        m_state = State::Connecting;
        // The outcome is reported when the socket turns writable, also for a
        // connect() that completed at once: never from inside this call.
        updateNotifiers();
        return;
    }
    if (!m_lastConnectError)
        m_lastConnectError = SocketError::hostNotFound();
    failLater(m_lastConnectError);
}

void PosixEventSocket::finishConnect()
{
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        soError = errno;
    if (soError != 0) {
        m_lastConnectError = SocketError::fromErrno(soError);
        dropDescriptor();
        m_state = State::Resolving;
        if (m_addresses.isEmpty()) {
            fail(m_lastConnectError);
            return;
        }
        connectNextAddress();
        return;
    }
    m_connectTimer.stop();
    m_state = State::Connected;
    updateNotifiers();
    const quint64 gen = m_generation;
    Q_EMIT connected();
    if (gen == m_generation && m_state == State::Connected)
        flushQueue();
}

void PosixEventSocket::sendData(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    if (!settleWorkerSend(false))
        return;
    switch (m_state) {
    case State::Connected:
        break;
    case State::Resolving:
    case State::Connecting:
        m_queue.append(data);
        return;
    default:
        // No connection to carry it (closed or failed): dropped.
        return;
    }
    const bool wasEmpty = m_queue.isEmpty();
    m_queue.append(data);
    if (!wasEmpty)
        return;
    // Nothing waits, so hand it to the kernel right away.
    writeQueue(false);
}

bool PosixEventSocket::writeQueue(bool raiseNow)
{
    if (m_queue.size() >= WorkerSendMin) {
        startWorkerSend();
        return false;
    }
    int err = 0;
    const WriteQueue::Result r = m_queue.flush(m_fd, &err);
    afterWrite(r, err, raiseNow);
    return r != WriteQueue::Result::Failed;
}

void PosixEventSocket::afterWrite(WriteQueue::Result r, int err, bool raiseNow)
{
    switch (r) {
    case WriteQueue::Result::Drained:
        if (m_shutdownPending)
            shutdownNow();
        break;
    case WriteQueue::Result::WouldBlock:
        break;
    case WriteQueue::Result::Failed:
        if (raiseNow)
            fail(SocketError::fromErrno(err));
        else
            failLater(SocketError::fromErrno(err));
        return;
    }
    updateNotifiers();
}

void PosixEventSocket::startWorkerSend()
{
    m_workerBytes = m_queue.size();
    const quint64 job = ++m_workerJob;
    // The worker's end is told through the event loop; if this socket is
    // gone by then, so is the posted call.
    m_sendWorker.start(m_queue, m_fd, [this, job] {
        QMetaObject::invokeMethod(this, [this, job] { onWorkerSendEnded(job); }, Qt::QueuedConnection);
    });
    updateNotifiers();
}

bool PosixEventSocket::settleWorkerSend(bool raiseNow)
{
    if (!m_sendWorker.busy())
        return true;
    int err = 0;
    const WriteQueue::Result r = m_sendWorker.wait(&err);
    afterWrite(r, err, raiseNow);
    return r != WriteQueue::Result::Failed;
}

void PosixEventSocket::onWorkerSendEnded(quint64 job)
{
    // Already taken back (by the next send, a close or a failure)?
    if (job != m_workerJob || !m_sendWorker.busy())
        return;
    if (settleWorkerSend(true))
        Q_EMIT sendProgress(m_queue.size());
}

QByteArray PosixEventSocket::getData()
{
    return std::exchange(m_received, {});
}

void PosixEventSocket::shutdownNow()
{
    ::shutdown(m_fd, SHUT_WR);
    m_shutdownPending = false;
    m_writeShut = true;
}

void PosixEventSocket::shutdownWrite()
{
    if (m_writeShut)
        return;
    if (m_state == State::Connected && !m_sendWorker.busy() && m_queue.isEmpty())
        shutdownNow();
    else if (m_state == State::Connected || m_state == State::Connecting || m_state == State::Resolving)
        m_shutdownPending = true;
}

void PosixEventSocket::setReadingPaused(bool paused)
{
    if (m_readingPaused == paused)
        return;
    m_readingPaused = paused;
    updateNotifiers();
}

void PosixEventSocket::onReadable()
{
    if (m_state == State::Listening)
        acceptIncoming();
    else if (m_state == State::Connected)
        readIncoming();
}

void PosixEventSocket::acceptIncoming()
{
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the connection stays in the backlog. Stop
            // watching for a moment instead of spinning on a listener that
            // stays readable.
            m_acceptBackoff = true;
            updateNotifiers();
            const quint64 gen = m_generation;
            QTimer::singleShot(AcceptRetryDelay, this, [this, gen] {
                if (gen != m_generation || m_state != State::Listening)
                    return;
                m_acceptBackoff = false;
                updateNotifiers();
            });
        }
        return;
    }
    if (m_pendingFd >= 0) {
        // One client at a time: a second one is refused, never queued.
        abortFd(fd);
        return;
    }
    m_pendingFd = fd;
    m_pendingId = ++m_nextRequestId;
    if (m_nextRequestId == std::numeric_limits<qint32>::max())
        m_nextRequestId = 0;
    Q_EMIT connectionRequest(m_pendingId);
}

QByteArray PosixEventSocket::takeReadBlock()
{
    for (QByteArray &block : m_handedOn) {
        // Still in use (queued, say)? Writing to it would only make a copy.
        if (block.isNull() || !block.isDetached())
            continue;
        // Its last other user (the send worker, say) has let go: what it did
        // with the bytes is over before they are overwritten.
        std::atomic_thread_fence(std::memory_order_acquire);
        QByteArray reused = std::exchange(block, {});
        // The capacity is still a whole block: no allocation, no copy.
        reused.resize(ReadChunk);
        return reused;
    }
    return QByteArray(ReadChunk, Qt::Uninitialized);
}

void PosixEventSocket::readIncoming()
{
    if (m_readBuffer.isEmpty())
        m_readBuffer = takeReadBlock();
    ssize_t n;
    do {
        n = ::read(m_fd, m_readBuffer.data(), static_cast<size_t>(ReadChunk));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // A large read hands the block itself on (no copy); a short one is
        // copied out, so that a small chunk waiting in a queue does not pin a
        // whole block and the block is reused for the next read.
        QByteArray chunk;
        if (n >= ReadChunk / 2) {
            chunk = std::exchange(m_readBuffer, {});
            chunk.truncate(n);
            m_handedOn[m_nextHandedOn] = chunk;
            m_nextHandedOn = (m_nextHandedOn + 1) % SpareBlocks;
        } else {
            chunk = QByteArray(m_readBuffer.constData(), n);
        }
        if (m_received.isEmpty())
            m_received = std::move(chunk);
        else
            m_received += chunk;
        Q_EMIT dataArrival(m_received.size());
        return;
    }
    if (n == 0) {
        // End of stream: every byte before it has been delivered. The write side
        // stays open for whatever is still to be sent to this peer.
        m_peerEnded = true;
        updateNotifiers();
        Q_EMIT closed();
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
    fail(SocketError::fromErrno(errno));
}

void PosixEventSocket::onWritable()
{
    if (m_state == State::Connecting)
        finishConnect();
    else if (m_state == State::Connected)
        flushQueue();
}

void PosixEventSocket::flushQueue()
{
    if (m_sendWorker.busy())
        return;
    if (m_queue.isEmpty()) {
        if (m_shutdownPending)
            shutdownNow();
        updateNotifiers();
        return;
    }
    if (writeQueue(true))
        Q_EMIT sendProgress(m_queue.size());
}

void PosixEventSocket::fail(const SocketError &err)
{
    enterFailed();
    Q_EMIT errorOccurred(err.number, err.description);
}

// Stops everything the connection had under way: the look-up, the connect
// time-out, the descriptor and what was queued for it.
void PosixEventSocket::enterFailed()
{
    m_connectTimer.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    dropDescriptor();
    m_queue.clear();
    m_addresses.clear();
    m_state = State::Failed;
}

void PosixEventSocket::dropDescriptor()
{
    // The worker may be writing to the descriptor: it must be done first.
    m_sendWorker.wait();
    unwatch();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void PosixEventSocket::failLater(const SocketError &err)
{
    const quint64 gen = m_generation;
    // Stop sending and watching now; the event itself comes after the caller returns.
    enterFailed();
    QMetaObject::invokeMethod(
        this,
        [this, gen, err] {
            if (gen == m_generation)
                Q_EMIT errorOccurred(err.number, err.description);
        },
        Qt::QueuedConnection);
}
