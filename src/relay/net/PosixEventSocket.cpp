#include "PosixEventSocket.h"

#include "HostText.h"
#include "LingeringClose.h"
#include "PortText.h"
#include "SocketAddress.h"
#include "TcpControl.h"

#include <QHostInfo>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

// Held by every public operation: while one is under way, a failure is
// reported from the event loop, after the operation has returned.
class PosixEventSocket::OperationScope {
public:
    explicit OperationScope(PosixEventSocket &socket) : m_socket(socket) { ++m_socket.m_operationDepth; }
    ~OperationScope() { --m_socket.m_operationDepth; }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    PosixEventSocket &m_socket;
};

PosixEventSocket::PosixEventSocket(QObject *parent) : EventSocket(parent) {}

EventSocket *EventSocket::createTcp(QObject *parent)
{
    return new PosixEventSocket(parent);
}

PosixEventSocket::~PosixEventSocket()
{
    // The program is ending: its connections are cut, and their peers are told so.
    end(Ending::Abort);
}

qint64 PosixEventSocket::bytesToWrite() const
{
    return m_conn ? m_conn->queue.size() : 0;
}

qint64 PosixEventSocket::unacknowledgedBytes() const
{
    return m_conn ? m_conn->queue.size() + m_conn->lostQueued + TcpControl::unacknowledgedBytes(m_conn->descriptor())
                  : 0;
}

qint64 PosixEventSocket::acknowledgedBytes() const
{
    return m_conn ? TcpControl::acknowledgedBytes(m_conn->descriptor()) : 0;
}

void PosixEventSocket::setConnectTimeout(int milliseconds)
{
    m_limits.connectTimeout = milliseconds;
    if (m_conn)
        m_conn->connectTimer.setInterval(milliseconds);
}

void PosixEventSocket::setTimeLimits(const TimeLimits &limits)
{
    m_limits = limits;
    if (m_conn) {
        m_conn->connectTimer.setInterval(limits.connectTimeout);
        m_conn->pausedWatch.setInterval(limits.pausedResetCheck);
    }
}

// ---- Beginning a connection ----

// Ends what the socket had, then makes the new connection's object and wires
// its notifiers and timers to this socket.
SocketConnection *PosixEventSocket::beginConnection(State state)
{
    end(Ending::Graceful);
    auto *c = new SocketConnection(state, this);
    m_conn = c;
    connect(&c->readNotifier, &QSocketNotifier::activated, this, &PosixEventSocket::onReadable);
    connect(&c->writeNotifier, &QSocketNotifier::activated, this, &PosixEventSocket::onWritable);
    c->connectTimer.setInterval(m_limits.connectTimeout);
    connect(&c->connectTimer, &QTimer::timeout, this, [this] {
        fail(SocketError::make(SocketError::TimedOut, QStringLiteral("Connection timed out")));
    });
    c->pausedWatch.setInterval(m_limits.pausedResetCheck);
    connect(&c->pausedWatch, &QTimer::timeout, this, &PosixEventSocket::checkPausedForReset);
    return c;
}

void PosixEventSocket::carry(AcceptedConnection &&connection)
{
    const OperationScope op(*this);
    const int fd = connection.releaseDescriptor();
    if (fd < 0)
        return;
    SocketAddress::setNoDelay(fd);
    TcpControl::watchForDeadPeer(fd, m_limits);
    const SocketAddress::Peer peer = SocketAddress::peerOf(fd);
    m_remoteHostIP = peer.text;
    m_remotePort = peer.port;
    m_remoteHost = m_remoteHostIP;
    beginConnection(State::Connected)->setDescriptor(fd);
    updateNotifiers();
}

void PosixEventSocket::connectTo(const QString &host, const QString &port)
{
    const OperationScope op(*this);
    end(Ending::Graceful);
    if (const QString address = unbracketedHost(host); address != host) {
        connectTo(address, port);
        return;
    }
    m_remoteHost = host;
    m_remoteHostIP.clear();
    m_remotePort = 0;
    SocketConnection *c = beginConnection(State::Resolving);
    c->connectTimer.start();

    const auto portNumber = parsePortText(port);
    if (!portNumber) {
        fail(SocketError::make(SocketError::InvalidArgument, QStringLiteral("Invalid port \"%1\"").arg(port)));
        return;
    }
    c->remotePort = *portNumber;
    if (host.isEmpty()) {
        fail(SocketError::hostNotFound());
        return;
    }
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        c->addresses = {literal};
        connectNextAddress();
        return;
    }
    // The look-up runs off the event loop; its answer comes back as an event.
    c->lookupId = QHostInfo::lookupHost(host, this, &PosixEventSocket::onLookup);
}

void PosixEventSocket::onLookup(const QHostInfo &info)
{
    if (!m_conn || info.lookupId() != m_conn->lookupId || m_conn->state != State::Resolving)
        return;
    m_conn->lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(SocketError::hostNotFound());
        return;
    }
    m_conn->addresses = info.addresses();
    connectNextAddress();
}

// Tries the remaining addresses in order (a name such as localhost may have an
// IPv6 and an IPv4 address, and the proxy may listen on only one of them).
void PosixEventSocket::connectNextAddress()
{
    SocketConnection &c = *m_conn;
    if (const std::optional<QHostAddress> addr = c.connectToNextAddress()) {
        m_remoteHostIP = addr->toString();
        m_remotePort = c.remotePort;
        // The outcome is reported when the socket turns writable, also for a
        // connect() that completed at once: never from inside this call.
        updateNotifiers();
        return;
    }
    fail(c.lastConnectError);
}

void PosixEventSocket::finishConnect()
{
    SocketConnection &c = *m_conn;
    if (const int soError = c.takeError(); soError != 0) {
        c.lastConnectError = SocketError::fromErrno(soError);
        ::close(c.releaseDescriptor());
        c.state = State::Resolving;
        connectNextAddress();
        return;
    }
    c.connectTimer.stop();
    TcpControl::watchForDeadPeer(c.descriptor(), m_limits);
    c.state = State::Connected;
    updateNotifiers();
    Q_EMIT connected();
    if (m_conn == &c && c.state == State::Connected)
        flushQueue();
}

// ---- A living connection ----

void PosixEventSocket::updateNotifiers()
{
    if (m_conn)
        m_conn->updateWatching();
}

void PosixEventSocket::sendData(const QByteArray &data)
{
    const OperationScope op(*this);
    SocketConnection *c = m_conn;
    if (data.isEmpty() || !c)
        return;
    switch (c->state) {
    case State::Connected:
        break;
    case State::Resolving:
    case State::Connecting:
        c->queue.append(data);
        return;
    case State::Failed:
        // No connection to carry it: dropped.
        return;
    }
    const bool wasEmpty = c->queue.isEmpty();
    c->queue.append(data);
    // Nothing waited, so it goes to the kernel right away.
    if (wasEmpty)
        writeQueue();
}

QByteArray PosixEventSocket::getData()
{
    return m_conn ? std::exchange(m_conn->received, {}) : QByteArray();
}

void PosixEventSocket::shutdownWrite()
{
    const OperationScope op(*this);
    SocketConnection *c = m_conn;
    if (!c || c->writeShut)
        return;
    if (c->state == State::Connected && c->queue.isEmpty())
        shutdownNow();
    else if (c->state == State::Connected || c->state == State::Connecting || c->state == State::Resolving)
        c->shutdownPending = true;
}

void PosixEventSocket::shutdownNow()
{
    ::shutdown(m_conn->descriptor(), SHUT_WR);
    m_conn->shutdownPending = false;
    m_conn->writeShut = true;
}

void PosixEventSocket::setReadingPaused(bool paused)
{
    const OperationScope op(*this);
    if (!m_conn || m_conn->readingPaused == paused)
        return;
    m_conn->readingPaused = paused;
    updateNotifiers();
}

void PosixEventSocket::onReadable()
{
    if (m_conn && m_conn->state == State::Connected)
        readIncoming();
}

void PosixEventSocket::readIncoming()
{
    SocketConnection &c = *m_conn;
    const qint64 n = c.readOnce();
    if (n > 0) {
        Q_EMIT dataArrival(c.received.size());
        return;
    }
    if (n == 0) {
        // End of stream: every byte before it has been delivered. The write side
        // stays open for whatever is still to be sent to this peer.
        c.peerEnded = true;
        updateNotifiers();
        Q_EMIT closed();
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
    fail(SocketError::fromErrno(errno));
}

bool PosixEventSocket::peerHasEnded() const
{
    const SocketConnection *c = m_conn;
    if (!c || c->state != State::Connected)
        return false;
    return c->peerEnded || c->endHasArrived();
}

void PosixEventSocket::checkPausedForReset()
{
    if (const int err = m_conn->pendingError(); err != 0)
        fail(SocketError::fromErrno(err));
}

void PosixEventSocket::onWritable()
{
    if (!m_conn)
        return;
    if (m_conn->state == State::Connecting)
        finishConnect();
    else if (m_conn->state == State::Connected)
        flushQueue();
}

void PosixEventSocket::flushQueue()
{
    SocketConnection &c = *m_conn;
    if (c.queue.isEmpty()) {
        if (c.shutdownPending)
            shutdownNow();
        updateNotifiers();
        return;
    }
    if (writeQueue())
        Q_EMIT sendProgress(c.queue.size());
}

bool PosixEventSocket::writeQueue()
{
    SocketConnection &c = *m_conn;
    return afterWrite(c.queue.flush(c.descriptor()));
}

bool PosixEventSocket::afterWrite(const WriteQueue::Outcome &outcome)
{
    switch (outcome.result) {
    case WriteQueue::Result::Drained:
        if (m_conn->shutdownPending)
            shutdownNow();
        break;
    case WriteQueue::Result::WouldBlock:
        break;
    case WriteQueue::Result::Failed:
        fail(SocketError::fromErrno(outcome.err));
        return false;
    }
    updateNotifiers();
    return true;
}

// ---- Ending a connection ----

void PosixEventSocket::close()
{
    const OperationScope op(*this);
    end(Ending::Graceful);
}

void PosixEventSocket::abort()
{
    const OperationScope op(*this);
    end(Ending::Abort);
}

// The one way a connection ends. Nothing of it raises a signal afterwards:
// its notifiers, timers and posted calls go with its object.
void PosixEventSocket::end(Ending how)
{
    SocketConnection *c = std::exchange(m_conn, nullptr);
    if (!c)
        return;
    // A failed write leaves the lingering close to find the connection gone.
    c->stopWatching();
    const int fd = c->releaseDescriptor();
    if (fd >= 0) {
        if (c->state == State::Connected && how == Ending::Graceful)
            new LingeringClose(fd, std::exchange(c->queue, {}), c->writeShut, m_limits, m_closingBudget,
                               m_lingerOwner ? m_lingerOwner : this);
        else if (c->state == State::Connected || c->state == State::Failed)
            TcpControl::resetAndClose(fd);
        else
            ::close(fd);
    }
    c->deleteLater();
}

EventSocket *PosixEventSocket::detach(QObject *parent)
{
    const OperationScope op(*this);
    auto *other = new PosixEventSocket(parent);
    other->m_lingerOwner = parent;
    other->m_limits = m_limits;
    other->m_closingBudget = m_closingBudget;
    other->m_remoteHost = m_remoteHost;
    other->m_remoteHostIP = m_remoteHostIP;
    other->m_remotePort = m_remotePort;
    SocketConnection *c = m_conn;
    if (!c || c->state != State::Connected)
        return other;
    m_conn = nullptr;
    // The send job must be done before the queue and descriptor move.
    c->stopWatching();
    other->beginConnection(State::Connected)->takeOver(*c);
    c->deleteLater();
    other->updateNotifiers();
    return other;
}

// The one way a connection fails: it stops at once, and the failure is
// reported now, or, inside an operation, as soon as the event loop is back.
void PosixEventSocket::fail(const SocketError &err)
{
    SocketConnection *c = m_conn;
    const bool established = c->state == State::Connected;
    c->stopWatching();
    c->lostQueued += c->queue.size();
    c->queue.clear();
    c->state = State::Failed;
    if (m_operationDepth == 0) {
        reportFailure(err, established);
        return;
    }
    QMetaObject::invokeMethod(
        c, [this, c, err, established] {
            if (c == m_conn)
                reportFailure(err, established);
        },
        Qt::QueuedConnection);
}

void PosixEventSocket::reportFailure(const SocketError &err, bool established)
{
    SocketConnection *c = m_conn;
    // Bytes that arrived before the failure are still in the kernel (a reset
    // can come in the same wake-up as the data before it, or while reading is
    // paused): they are handed on first.
    if (established && c->readRemaining()) {
        Q_EMIT dataArrival(c->received.size());
        if (m_conn != c)
            return;
    }
    Q_EMIT errorOccurred(err.number, err.description);
    if (m_conn == c)
        end(Ending::Abort);
}
