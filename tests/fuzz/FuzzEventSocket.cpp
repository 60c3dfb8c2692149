/*
 * Plays the network side of an event socket from memory: operations change a small state machine
 * and the record of the current connection, and the raise calls turn scripted peer actions into Qt
 * signals. Arriving bytes go to m_received and are signalled at once, or wait in m_kernel until
 * deliverUnread passes them on. Sent bytes are recorded in toPeer, while m_backlog plus m_queued
 * say how many still count as unsent. A failure found inside an operation is only posted;
 * deliverUnread has to run before deliverPosted for waiting bytes to precede the error.
 */
#include "FuzzEventSocket.h"

#include "FuzzJournal.h"
#include "PortText.h"

#include <utility>

// Shared by all sockets, so the sequence numbers of failures posted on different sockets can be
// compared to tell which came first.
quint64 FuzzEventSocket::s_postCounter = 0;
int FuzzEventSocket::s_raising = 0;

// Scope guard placed just before an emit: it journals the event and marks it as running until the
// handlers return. The count is static, so an event raised on one socket inside another socket's
// handler is caught too.
class FuzzEventSocket::Raising {
public:
    explicit Raising(const char *who, const char *what)
    {
        FuzzJournal::note(who, what);
        // A handler that makes its own socket raise an event would see an event
        // from inside an operation, which a real event loop never delivers.
        FuzzJournal::check(s_raising == 0, "an event was raised while another one was being handled");
        ++s_raising;
    }
    ~Raising() { --s_raising; }
    Raising(const Raising &) = delete;
    Raising &operator=(const Raising &) = delete;
};

FuzzEventSocket::FuzzEventSocket(const char *name, QObject *parent) : EventSocket(parent), m_name(name) {}

void FuzzEventSocket::observe(Op op)
{
    if (m_observer)
        m_observer(*this, op);
}

// Ends the current connection but keeps its record in m_connections; only m_current lets go of it.
// A posted failure that was not raised yet is forgotten, as are bytes the session had not read.
void FuzzEventSocket::close()
{
    FuzzJournal::note(m_name, "close", int(m_state));
    // A graceful close still delivers what was queued: it stays in toPeer.
    if (Connection *c = current())
        c->closedBySession = true;
    // A client that connected while listening is kept for accept().
    if (m_state != State::Listening)
        m_hasPending = false;
    m_state = State::Closed;
    m_current = -1;
    m_received.clear();
    m_kernel.clear();
    m_paused = false;
    m_stalled = false;
    m_backlog = 0;
    m_queued = 0;
    m_sendsAboveMark = 0;
    m_posted = false;
    observe(Op::Close);
}

void FuzzEventSocket::abort()
{
    FuzzJournal::note(m_name, "abort", int(m_state));
    // Told before the connection is let go, so the observer can see what is dropped.
    observe(Op::Abort);
    if (Connection *c = current())
        c->abortedBySession = true;
    // An abort therefore reaches the observer as Abort and then Close, and its record carries both
    // session flags.
    close();
}

void FuzzEventSocket::setLocalPort(qint32 port)
{
    FuzzJournal::note(m_name, "setLocalPort", port);
    m_localPort = port;
    observe(Op::SetLocalPort);
}

// A port outside 1 to 65535 fails first and leaves a scripted failure armed for a later call. The
// scripted failure is used up by the one listen() that returns it.
SocketError FuzzEventSocket::listen()
{
    FuzzJournal::note(m_name, "listen", m_localPort);
    FuzzJournal::check(m_state == State::Closed, "listen() on a socket that is not closed");
    m_hasPending = false;
    SocketError err;
    if (m_localPort < 1 || m_localPort > 65535)
        err = SocketError::make(SocketError::InvalidArgument, QStringLiteral("Invalid port"));
    else
        err = std::exchange(m_listenFailure, {});
    if (err)
        ++m_listenFailures;
    else
        m_state = State::Listening;
    observe(Op::Listen);
    return err;
}

// The expected order is connectionRequest, close(), then accept() with the same id. That works
// because close() keeps the waiting client when the socket was listening; listen() and connectTo()
// drop it.
void FuzzEventSocket::accept(qint32 requestId)
{
    FuzzJournal::note(m_name, "accept", requestId);
    FuzzJournal::check(m_state == State::Closed, "accept() on a socket that was not closed first");
    FuzzJournal::check(m_hasPending && m_pendingId == requestId, "accept() with an id no client is waiting under");
    m_hasPending = false;
    Connection c;
    c.accepted = true;
    m_connections.push_back(c);
    m_current = int(m_connections.size()) - 1;
    m_state = State::Connected;
    observe(Op::Accept);
}

void FuzzEventSocket::connectTo(const QString &host, const QString &port)
{
    FuzzJournal::note(m_name, "connectTo", host.size());
    FuzzJournal::check(m_state == State::Closed, "connectTo() on a socket that is not closed");
    m_hasPending = false;
    Connection c;
    c.host = host;
    c.port = port;
    m_connections.push_back(c);
    m_current = int(m_connections.size()) - 1;
    m_state = State::Connecting;
    // What a real socket refuses at once still ends in an event, after the call.
    if (!parsePortText(port))
        post(SocketError::InvalidArgument, QStringLiteral("Invalid port \"%1\"").arg(port));
    else if (host.isEmpty())
        post(SocketError::HostNotFound, QStringLiteral("Host not found"));
    observe(Op::ConnectTo);
}

// Empty data returns before the observer is told, so it leaves no SendData step.
void FuzzEventSocket::sendData(const QByteArray &data)
{
    FuzzJournal::note(m_name, "sendData", data.size());
    Connection *c = current();
    FuzzJournal::check(c != nullptr, "sendData() on a socket that carries no connection");
    FuzzJournal::check(!c->writeShut, "sendData() after shutdownWrite(): those bytes cannot reach the peer");
    if (data.isEmpty())
        return;
    // This comes before the queue is looked at: the break turns the state to Failed, so this
    // call's bytes are counted as dropped and not added to toPeer.
    if (m_state == State::Connected && m_failNextSend) {
        m_failNextSend = false;
        breakConnection();
        post(m_sendFailure.number, m_sendFailure.description);
    }
    // Tested before the new bytes are added, so the send that crosses the mark is not counted,
    // only those made once the queue is already above it.
    if (bytesToWrite() > TunnelSession::HighWaterMark)
        ++m_sendsAboveMark;
    if (m_state == State::Failed) {
        c->dropped += data.size();
    } else {
        // While connecting, a real socket keeps the bytes and sends them once up.
        c->toPeer.append(data);
        if (m_stalled)
            m_queued += data.size();
    }
    observe(Op::SendData);
}

QByteArray FuzzEventSocket::getData()
{
    FuzzJournal::note(m_name, "getData", m_received.size());
    QByteArray data = std::exchange(m_received, {});
    observe(Op::GetData);
    return data;
}

QString FuzzEventSocket::remoteHost() const
{
    return remoteHostIP();
}

QString FuzzEventSocket::remoteHostIP() const
{
    if (m_current >= 0 && m_connections[std::size_t(m_current)].accepted)
        return QString::fromLatin1(PeerAddress);
    return {};
}

void FuzzEventSocket::shutdownWrite()
{
    FuzzJournal::note(m_name, "shutdownWrite");
    Connection *c = current();
    FuzzJournal::check(c != nullptr, "shutdownWrite() on a socket that carries no connection");
    c->writeShut = true;
    observe(Op::ShutdownWrite);
}

// Moves the live connection to a new socket, with its unread bytes and queue counts, so the stream
// goes on without loss or repetition. The record is copied, so this socket keeps its own as it
// stood at the hand-over. This socket ends up Closed without a Close step and without
// closedBySession being set. When the connection cannot be handed on, null is returned and nothing
// changes.
EventSocket *FuzzEventSocket::detach(QObject *parent)
{
    if (!m_handOnObserver || m_state != State::Connected || m_current < 0)
        return nullptr;
    FuzzJournal::note(m_name, "hands its connection on", m_current);
    auto *other = new FuzzEventSocket(m_handedOnName, parent);
    other->m_state = State::Connected;
    other->m_localPort = m_localPort;
    other->m_connections.push_back(m_connections[std::size_t(m_current)]);
    other->m_current = 0;
    other->m_paused = m_paused;
    other->m_received = std::exchange(m_received, {});
    other->m_kernel = std::exchange(m_kernel, {});
    other->m_stalled = m_stalled;
    other->m_backlog = m_backlog;
    other->m_queued = m_queued;
    m_state = State::Closed;
    m_current = -1;
    m_paused = false;
    m_stalled = false;
    m_backlog = 0;
    m_queued = 0;
    m_sendsAboveMark = 0;
    m_posted = false;
    m_handOnObserver(*this, *other);
    return other;
}

qint64 FuzzEventSocket::bytesToWrite() const
{
    if (m_state == State::Connected || m_state == State::Connecting)
        return m_backlog + m_queued;
    return 0;
}

// Resuming raises nothing by itself; bytes held in m_kernel stay there until deliverUnread is
// called. Setting the same value again is not reported as a step.
void FuzzEventSocket::setReadingPaused(bool paused)
{
    if (paused == m_paused)
        return;
    FuzzJournal::note(m_name, paused ? "pause" : "resume");
    m_paused = paused;
    observe(paused ? Op::Pause : Op::Resume);
}

void FuzzEventSocket::setConnectTimeout(int milliseconds)
{
    FuzzJournal::note(m_name, "setConnectTimeout", milliseconds);
}

// m_kernel and m_current are left alone, so bytes that arrived before the failure can still be
// delivered ahead of it.
void FuzzEventSocket::post(qint16 number, const QString &description)
{
    FuzzJournal::note(m_name, "post error", number);
    if (Connection *c = current())
        c->failed = true;
    m_state = State::Failed;
    m_backlog = 0;
    m_queued = 0;
    m_stalled = false;
    m_posted = true;
    m_postedError = SocketError::make(number, description);
    m_postedSequence = ++s_postCounter;
}

void FuzzEventSocket::breakConnection()
{
    if (Connection *c = current())
        c->failed = true;
    m_state = State::Failed;
    m_backlog = 0;
    m_queued = 0;
    m_stalled = false;
}

bool FuzzEventSocket::deliverPosted()
{
    if (!m_posted)
        return false;
    // Cleared before the signal, because a handler may connect again and post a new failure, which
    // clearing afterwards would lose.
    m_posted = false;
    Raising raising(m_name, "raise posted error");
    Q_EMIT errorOccurred(m_postedError.number, m_postedError.description);
    return true;
}

bool FuzzEventSocket::raiseConnectionRequest(qint32 requestId)
{
    if (m_state != State::Listening || m_hasPending)
        return false;
    // Set before the signal so that a handler can close and accept within it. Until the request is
    // taken or dropped, further ones are refused.
    m_hasPending = true;
    m_pendingId = requestId;
    Raising raising(m_name, "raise connectionRequest");
    Q_EMIT connectionRequest(requestId);
    return true;
}

bool FuzzEventSocket::canRaiseDataArrival() const
{
    return m_state == State::Connected && !m_connections[std::size_t(m_current)].peerEnded;
}

bool FuzzEventSocket::canRaiseError() const
{
    return m_state == State::Connecting
           || (m_state == State::Connected && !m_connections[std::size_t(m_current)].peerEnded);
}

bool FuzzEventSocket::raiseDataArrival(const QByteArray &bytes)
{
    if (!canRaiseDataArrival() || bytes.isEmpty())
        return false;
    // Bytes also queue behind a non-empty m_kernel when reading is on, or they would overtake
    // older ones. With 262000 bytes held, room is 262144 - 262000 = 144, so of a 1000-byte chunk
    // 144 are kept and the call still returns true.
    if (m_paused || !m_kernel.isEmpty()) {
        // The kernel takes what fits; TCP holds the rest back at the peer.
        const qint64 room = KernelBuffer - m_kernel.size();
        if (room <= 0)
            return false;
        FuzzJournal::note(m_name, "bytes wait in the kernel", qMin(room, bytes.size()));
        m_kernel += bytes.left(room);
        return true;
    }
    deliver(bytes);
    return true;
}

// fromPeer grows here and not on arrival, so it holds just what the session was offered. The
// signal carries the whole unread total: 100 bytes left unread plus 50 new ones announce 150.
void FuzzEventSocket::deliver(const QByteArray &bytes)
{
    Connection *c = current();
    c->fromPeer.append(bytes);
    if (m_deliveryObserver)
        m_deliveryObserver(bytes);
    if (m_received.isEmpty())
        m_received = bytes;
    else
        m_received += bytes;
    Raising raising(m_name, "raise dataArrival");
    Q_EMIT dataArrival(m_received.size());
}

bool FuzzEventSocket::peerResets(const QByteArray &bytes)
{
    // canRaiseError also accepts a socket that is still connecting, which has no peer to reset it,
    // hence the second test.
    if (!canRaiseError() || m_state != State::Connected)
        return false;
    FuzzJournal::note(m_name, "peer resets with bytes", bytes.size());
    m_kernel += bytes.left(qMax<qint64>(0, KernelBuffer - m_kernel.size()));
    post(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
    return true;
}

bool FuzzEventSocket::hasUnreadToDeliver() const
{
    if (m_kernel.isEmpty() || m_current < 0)
        return false;
    // A failure about to be raised takes what the kernel holds first; otherwise
    // the bytes wait until reading resumes.
    return m_posted || (m_state == State::Connected && !m_paused);
}

bool FuzzEventSocket::deliverUnread(bool beforeFailure)
{
    if (m_kernel.isEmpty() || m_current < 0 || (!beforeFailure && !hasUnreadToDeliver()))
        return false;
    // m_kernel is emptied before the handlers run, so they already see these bytes as delivered.
    deliver(std::exchange(m_kernel, {}));
    return true;
}

bool FuzzEventSocket::raiseEndOfStream()
{
    Connection *c = current();
    // Bytes not taken yet come first; a socket that is not reading does not see the end.
    if (m_state != State::Connected || m_paused || c->peerEnded || !m_received.isEmpty() || !m_kernel.isEmpty())
        return false;
    // The state stays Connected, so the session can still send to a peer that has ended its side,
    // but no more data or errors can be raised for it.
    c->peerEnded = true;
    Raising raising(m_name, "raise closed");
    Q_EMIT closed();
    return true;
}

bool FuzzEventSocket::raiseConnected()
{
    if (m_state != State::Connecting)
        return false;
    // Changed before the signal, so a handler that sends at once finds the connection up. A stall
    // set while connecting stays in force.
    m_state = State::Connected;
    Raising raising(m_name, "raise connected");
    Q_EMIT connected();
    return true;
}

bool FuzzEventSocket::raiseError(qint16 number, const QString &description)
{
    if (!canRaiseError())
        return false;
    // The harness has handed on what the kernel held (deliverUnread) first.
    FuzzJournal::check(m_kernel.isEmpty(), "a failure raised before the bytes that came ahead of it");
    // The socket is Failed before the handlers run, but the connection stays current until the
    // session closes it, so sends from a handler count as dropped.
    breakConnection();
    Raising raising(m_name, "raise errorOccurred");
    Q_EMIT errorOccurred(number, description);
    return true;
}

bool FuzzEventSocket::stall(qint64 backlog)
{
    if (m_state == State::Connecting) {
        // Nothing is queued yet; what is sent once the connection is up stays queued.
        m_stalled = true;
        FuzzJournal::note(m_name, "stall", 0);
        return true;
    }
    if (m_state != State::Connected)
        return false;
    m_stalled = true;
    // Repeated stalls add up. The backlog is a bare count that stands for no bytes in toPeer.
    m_backlog += backlog;
    FuzzJournal::note(m_name, "stall", m_backlog + m_queued);
    return true;
}

bool FuzzEventSocket::drainTo(qint64 level)
{
    if (m_state != State::Connected || bytesToWrite() <= level)
        return false;
    // The backlog is taken first, then what the session sent. With backlog 100 and queued 40,
    // draining to 60 takes min(100, 80) = 80, leaving 20 and 40; draining to 30 instead takes all
    // 100 and leaves 30 queued.
    const qint64 fromBacklog = qMin(m_backlog, bytesToWrite() - level);
    m_backlog -= fromBacklog;
    m_queued = level - m_backlog;
    // Above zero the peer counts as still slow, so later sends keep queuing; at zero they pass
    // straight through.
    m_stalled = level > 0;
    if (level <= TunnelSession::HighWaterMark)
        m_sendsAboveMark = 0;
    Raising raising(m_name, "raise sendProgress");
    Q_EMIT sendProgress(level);
    return true;
}

// Stays armed until a non-empty send on a connected socket uses it up; sends made while connecting
// do not, and close() does not clear it.
void FuzzEventSocket::failNextSend(qint16 number, const QString &description)
{
    m_failNextSend = true;
    m_sendFailure = SocketError::make(number, description);
}
