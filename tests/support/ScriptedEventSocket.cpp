/*
 * Plays a socket's peer for tests: the operations a session calls change an in-memory state
 * machine and a list of connection records, while the raise and deliver methods change that same
 * state and then emit the matching signal. Peer bytes go through deliver() into m_received, after
 * a stop in m_kernel when a strict socket cannot read them, and getData() empties m_received. A
 * failure found inside an operation goes through post(), which breaks the connection at once but
 * leaves the signal to deliverPosted(). In each raise method the state is updated before the
 * signal goes out, because the handler may call straight back into the socket.
 */
#include "ScriptedEventSocket.h"

#include "PortText.h"
#include "WinsockIn.h"

#include <utility>

// Both counters are shared by all scripted sockets: the first puts failures posted on different
// sockets in one order, the second catches an event raised on one socket while another socket's
// handler still runs.
quint64 ScriptedEventSocket::s_postCounter = 0;
int ScriptedEventSocket::s_raising = 0;

// Scope guard held around an emit. The count drops again when the guard goes out of scope, after
// all directly connected handlers have returned.
class ScriptedEventSocket::Raising {
public:
    Raising(ScriptedEventSocket &socket, const char *what)
    {
        socket.trace(what);
        // A handler that makes its own socket raise an event would see an event
        // from inside an operation, which a real event loop never delivers.
        socket.check(s_raising == 0, "an event was raised while another one was being handled");
        ++s_raising;
    }
    ~Raising() { --s_raising; }
    Raising(const Raising &) = delete;
    Raising &operator=(const Raising &) = delete;
};

ScriptedEventSocket::ScriptedEventSocket(const char *name, Journal &journal, QObject *parent)
    : EventSocket(parent), m_name(name)
{
    m_setup.journal = &journal;
}

ScriptedEventSocket::ScriptedEventSocket(const char *name, QObject *parent) : EventSocket(parent), m_name(name) {}

ScriptedEventSocket::~ScriptedEventSocket()
{
    // The QPointer is null if the listener was already destroyed elsewhere, and a listener with a
    // parent belongs to that parent, so neither is deleted here. One that journals its own steps
    // is left alone too.
    if (m_listener && !m_listener->parent() && !m_listenerJournalsItsSteps)
        delete m_listener;
}

ScriptedListener *ScriptedEventSocket::listener()
{
    if (!m_listener)
        m_listener = new ScriptedListener(*this);
    return m_listener;
}

WinsockIn *ScriptedEventSocket::asWinsockIn()
{
    return new WinsockIn(listener(), this);
}

void ScriptedEventSocket::makeStrict(Trace trace, Check check)
{
    // All three live in m_setup, which detach() copies, so a socket that takes over a connection
    // is just as strict and reports to the same functions.
    m_setup.strict = true;
    m_setup.trace = trace;
    m_setup.check = check;
}

void ScriptedEventSocket::journal(const QString &step)
{
    if (m_setup.journal)
        m_setup.journal->add(QString::fromLatin1(m_name) + QLatin1Char('.') + step);
}

void ScriptedEventSocket::trace(const char *what, qint64 value)
{
    if (m_setup.trace)
        m_setup.trace(m_name, what, value);
}

void ScriptedEventSocket::check(bool condition, const char *what)
{
    if (m_setup.check)
        m_setup.check(condition, what);
}

void ScriptedEventSocket::observe(Op op)
{
    if (m_observer)
        m_observer(*this, op);
}

// Like the real socket: the old connection, its queue, its unread input and
// its pause all end here; the local port stays.
void ScriptedEventSocket::close()
{
    journal(QStringLiteral("close"));
    closeConnection();
}

void ScriptedEventSocket::closeConnection()
{
    // Traced before the reset below, so the value is the state the socket was in when it was
    // closed.
    trace("close", int(m_state));
    // A graceful close still delivers what was queued: it stays in toPeer.
    if (Connection *c = current())
        c->closedBySession = true;
    m_hasPending = false;
    m_state = State::Closed;
    // Only the index is dropped. The record stays in m_connections for later comparison, and it
    // had to be marked above while current() still found it.
    m_current = -1;
    m_received.clear();
    m_kernel.clear();
    m_paused = false;
    m_stalled = false;
    m_backlog = 0;
    m_queued = 0;
    m_toldBytesToWrite.reset();
    m_sendsAboveMark = 0;
    // Forgets a failure that was posted but not yet raised, so no error of the old connection
    // reaches the session after close().
    m_posted = false;
    observe(Op::Close);
}

void ScriptedEventSocket::abort()
{
    journal(QStringLiteral("abort"));
    trace("abort", int(m_state));
    // Told before the connection is let go, so the observer can see what is dropped.
    observe(Op::Abort);
    // An aborted connection ends up with both flags set, since closeConnection() marks it closed
    // as well. The observer likewise sees Op::Abort and then Op::Close, while the journal has
    // "abort" alone.
    if (Connection *c = current())
        c->abortedBySession = true;
    closeConnection();
}

void ScriptedEventSocket::setLocalPort(qint32 port)
{
    journal(QStringLiteral("localPort %1").arg(port));
    trace("setLocalPort", port);
    m_localPort = port;
    observe(Op::SetLocalPort);
}

SocketError ScriptedEventSocket::listen()
{
    journal(QStringLiteral("listen"));
    trace("listen", m_localPort);
    check(m_state == State::Closed, "listen() on a socket that is not closed");
    m_hasPending = false;
    SocketError err;
    // A port outside 1 to 65535 is refused before the scripted failures are looked at, so a
    // failure set by failNextListen() is not used up and still waits for the next listen() with a
    // valid port.
    if (m_setup.strict && (m_localPort < 1 || m_localPort > 65535))
        err = SocketError::make(SocketError::InvalidArgument, QStringLiteral("Invalid port"));
    else if (m_everyListenFails)
        err = m_listenFailure;
    else
        err = std::exchange(m_listenFailure, {});
    // A default SocketError counts as success. After failNextListen(err) the first listen()
    // returns err and leaves a default behind, so the second one succeeds.
    if (err)
        ++m_listenFailures;
    else
        m_state = State::Listening;
    observe(Op::Listen);
    return err;
}

void ScriptedEventSocket::failListenWith(const SocketError &err)
{
    m_listenFailure = err;
    m_everyListenFails = true;
}

void ScriptedEventSocket::failNextListen(const SocketError &err)
{
    m_listenFailure = err;
    m_everyListenFails = false;
}

void ScriptedEventSocket::stopListening()
{
    if (m_listenerJournalsItsSteps)
        journal(QStringLiteral("close"));
    trace("stop listening", int(m_state));
    // Only a listening socket becomes closed. If this socket already carries a connection,
    // stopping the listener must not disturb it.
    if (m_state == State::Listening)
        m_state = State::Closed;
    m_hasPending = false;
}

AcceptedConnection ScriptedEventSocket::takePending(qint32 requestId)
{
    if (m_listenerJournalsItsSteps)
        journal(QStringLiteral("take %1").arg(requestId));
    trace("take", requestId);
    // m_pendingId keeps its old value once the client is gone, so the id alone proves nothing and
    // m_hasPending has to be tested with it.
    const bool waiting = m_hasPending && m_pendingId == requestId;
    // For a listener that leaves its steps to the socket, a wrong id is not checked here: the
    // result is none(), and carry() then fails its own check on it.
    if (m_listenerJournalsItsSteps)
        check(waiting, "take() with an id no client is waiting under");
    if (!waiting)
        return AcceptedConnection::none(requestId);
    m_hasPending = false;
    observe(Op::Take);
    return AcceptedConnection(requestId, -1);
}

void ScriptedEventSocket::refusePending(qint32 requestId)
{
    journal(QStringLiteral("refuse %1").arg(requestId));
    trace("refuse", requestId);
    check(m_hasPending && m_pendingId == requestId, "refuse() with an id no client is waiting under");
    // A wrong id leaves the waiting client in place, so it can still be taken or refused under its
    // own id.
    if (m_hasPending && m_pendingId == requestId)
        m_hasPending = false;
    observe(Op::Refuse);
}

bool ScriptedEventSocket::peerHasEnded() const
{
    return m_current >= 0 && m_connections[std::size_t(m_current)].peerEnded;
}

void ScriptedEventSocket::carry(AcceptedConnection &&connection)
{
    const qint32 requestId = connection.requestId();
    journal(QStringLiteral("accept %1").arg(requestId));
    trace("accept", requestId);
    check(m_state == State::Closed, "accept() on a socket that was not closed first");
    check(connection.isValid(), "accept() with an id no client is waiting under");
    if (!connection.isValid())
        return;
    connection.releaseDescriptor();
    Connection c;
    c.accepted = true;
    m_connections.push_back(c);
    // Kept as an index because push_back may move the records. For the same reason a pointer from
    // current() must not be held across a new connection.
    m_current = int(m_connections.size()) - 1;
    m_state = State::Connected;
    observe(Op::Accept);
}

void ScriptedEventSocket::connectTo(const QString &host, const QString &port)
{
    journal(QStringLiteral("connect %1:%2").arg(host, port));
    trace("connectTo", host.size());
    check(m_state == State::Closed, "connectTo() on a socket that is not closed");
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

void ScriptedEventSocket::sendData(const QByteArray &data)
{
    journal(QStringLiteral("send ") + Journal::bytesText(data));
    trace("sendData", data.size());
    // Recorded before any test, so sentBytes() also holds bytes that were dropped or sent without
    // a connection.
    m_sent.append(data);
    Connection *c = current();
    check(c != nullptr, "sendData() on a socket that carries no connection");
    if (c == nullptr)
        return;
    check(!c->writeShut, "sendData() after shutdownWrite(): those bytes cannot reach the peer");
    if (data.isEmpty())
        return;
    // The scripted failure waits for a non-empty send on a connected socket; sends made while
    // connecting leave it armed. The connection breaks before the bytes are stored, so this whole
    // chunk is counted as dropped.
    if (m_state == State::Connected && m_failNextSend) {
        m_failNextSend = false;
        breakConnection();
        post(m_sendFailure.number, m_sendFailure.description);
    }
    // Measured before this chunk is added: one send may carry the queue over the mark without
    // being counted, but the next one is.
    if (bytesToWrite() > TunnelSession::HighWaterMark)
        ++m_sendsAboveMark;
    if (m_state == State::Failed) {
        c->dropped += data.size();
    } else {
        // While connecting, a real socket keeps the bytes and sends them once up.
        c->toPeer.append(data);
        // Without a stall the peer takes everything at once and the queue does not grow. In a
        // stall the bytes are in toPeer already and are counted as queued as well.
        if (m_stalled)
            m_queued += data.size();
    }
    observe(Op::SendData);
}

QByteArray ScriptedEventSocket::getData()
{
    journal(QStringLiteral("getData"));
    trace("getData", m_received.size());
    QByteArray data = std::exchange(m_received, {});
    observe(Op::GetData);
    return data;
}

QString ScriptedEventSocket::remoteHost() const
{
    if (m_current >= 0 && m_connections[std::size_t(m_current)].accepted)
        return m_setup.peerHost;
    return {};
}

QString ScriptedEventSocket::remoteHostIP() const
{
    if (m_current >= 0 && m_connections[std::size_t(m_current)].accepted)
        return m_setup.peerIP;
    return {};
}

void ScriptedEventSocket::setPeer(const QString &host, const QString &ip)
{
    m_setup.peerHost = host;
    m_setup.peerIP = ip;
}

void ScriptedEventSocket::shutdownWrite()
{
    journal(QStringLiteral("shutdownWrite"));
    trace("shutdownWrite");
    Connection *c = current();
    check(c != nullptr, "shutdownWrite() on a socket that carries no connection");
    if (c != nullptr)
        c->writeShut = true;
    observe(Op::ShutdownWrite);
}

// Works only on a connected socket with a hand-on observer set; otherwise it returns null and
// changes nothing. The record is copied, so this socket keeps its own up to this moment. Observers
// are not copied: the hand-on observer is the place to set them on the new socket.
EventSocket *ScriptedEventSocket::detach(QObject *parent)
{
    if (!m_handOnObserver || m_state != State::Connected || m_current < 0)
        return nullptr;
    trace("hands its connection on", m_current);
    auto *other = new ScriptedEventSocket(m_handedOnName, parent);
    other->m_setup = m_setup;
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

qint64 ScriptedEventSocket::bytesToWrite() const
{
    // A length set by the test wins in every state. Otherwise the answer is the backlog given to
    // stall() plus what was sent since: a backlog of 70000 and a send of 1000 give 71000.
    if (m_toldBytesToWrite)
        return *m_toldBytesToWrite;
    if (m_state == State::Connected || m_state == State::Connecting)
        return m_backlog + m_queued;
    return 0;
}

void ScriptedEventSocket::setReadingPaused(bool paused)
{
    if (paused == m_paused)
        return;
    journal(paused ? QStringLiteral("pause") : QStringLiteral("resume"));
    trace(paused ? "pause" : "resume");
    // Resuming raises nothing by itself. Bytes held in m_kernel stay there until the test calls
    // deliverUnread().
    m_paused = paused;
    observe(paused ? Op::Pause : Op::Resume);
}

// No timer is started; a test plays the time-out itself with raiseError().
void ScriptedEventSocket::setConnectTimeout(int milliseconds)
{
    journal(QStringLiteral("connectTimeout %1").arg(milliseconds));
    trace("setConnectTimeout", milliseconds);
}

void ScriptedEventSocket::post(qint16 number, const QString &description)
{
    trace("post error", number);
    // The connection is broken now, not when the error is raised, so sends in between are dropped.
    // There is one slot: a second post replaces the first.
    breakConnection();
    m_posted = true;
    m_postedError = SocketError::make(number, description);
    m_postedSequence = ++s_postCounter;
}

// m_current, m_received and m_kernel are kept on purpose: bytes that arrived ahead of the failure
// can still be delivered and read after it.
void ScriptedEventSocket::breakConnection()
{
    if (Connection *c = current())
        c->failed = true;
    m_state = State::Failed;
    m_backlog = 0;
    m_queued = 0;
    m_stalled = false;
}

bool ScriptedEventSocket::deliverPosted()
{
    if (!m_posted)
        return false;
    // Cleared before the signal, because the handler may cause a new failure to be posted, and
    // clearing afterwards would lose it.
    m_posted = false;
    Raising raising(*this, "raise posted error");
    Q_EMIT errorOccurred(m_postedError.number, m_postedError.description);
    return true;
}

bool ScriptedEventSocket::raiseConnectionRequest(qint32 requestId)
{
    if (m_setup.strict && (m_state != State::Listening || m_hasPending))
        return false;
    if (!m_listener)
        return false;
    // Set before the signal so that the handler can take or refuse the client from inside it.
    m_hasPending = true;
    m_pendingId = requestId;
    Raising raising(*this, "raise connectionRequest");
    Q_EMIT m_listener->connectionRequest(requestId);
    return true;
}

bool ScriptedEventSocket::canRaiseDataArrival() const
{
    // A connected socket has a valid m_current, since both are set and cleared together; the index
    // is therefore only used after the state test.
    return m_state == State::Connected && !m_connections[std::size_t(m_current)].peerEnded;
}

bool ScriptedEventSocket::canRaiseError() const
{
    return m_state == State::Connecting
           || (m_state == State::Connected && !m_connections[std::size_t(m_current)].peerEnded);
}

bool ScriptedEventSocket::raiseDataArrival(const QByteArray &bytes)
{
    if (!m_setup.strict) {
        deliver(bytes);
        return true;
    }
    if (!canRaiseDataArrival() || bytes.isEmpty())
        return false;
    // Bytes also queue here after reading has resumed if older ones still wait, or they would
    // overtake them.
    if (m_paused || !m_kernel.isEmpty()) {
        // The kernel takes what fits; TCP holds the rest back at the peer.
        const qint64 room = KernelBuffer - m_kernel.size();
        if (room <= 0)
            return false;
        trace("bytes wait in the kernel", qMin(room, bytes.size()));
        // Only part of the chunk may fit: with 262100 of 262144 bytes held, a chunk of 100 adds 44
        // and the call still returns true. A caller that needs the exact count compares
        // unreadInKernel() before and after.
        m_kernel += bytes.left(room);
        return true;
    }
    deliver(bytes);
    return true;
}

void ScriptedEventSocket::deliver(const QByteArray &bytes)
{
    if (Connection *c = current())
        c->fromPeer.append(bytes);
    if (m_deliveryObserver)
        m_deliveryObserver(bytes);
    if (m_received.isEmpty())
        m_received = bytes;
    else
        m_received += bytes;
    Raising raising(*this, "raise dataArrival");
    // The signal carries everything unread, not just this chunk: with 10 bytes waiting and 5 new
    // ones it says 15.
    Q_EMIT dataArrival(m_received.size());
}

bool ScriptedEventSocket::peerResets(const QByteArray &bytes)
{
    if (!canRaiseError() || m_state != State::Connected)
        return false;
    trace("peer resets with bytes", bytes.size());
    m_kernel += bytes.left(qMax<qint64>(0, KernelBuffer - m_kernel.size()));
    // post() leaves m_kernel alone and sets m_posted, which is what lets hasUnreadToDeliver()
    // answer yes even while paused. Call deliverUnread() before deliverPosted() to keep the bytes
    // ahead of the reset.
    post(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
    return true;
}

bool ScriptedEventSocket::hasUnreadToDeliver() const
{
    if (m_kernel.isEmpty() || m_current < 0)
        return false;
    // A failure about to be raised takes what the kernel holds first; otherwise
    // the bytes wait until reading resumes.
    return m_posted || (m_state == State::Connected && !m_paused);
}

bool ScriptedEventSocket::deliverUnread(bool beforeFailure)
{
    if (m_kernel.isEmpty() || m_current < 0 || (!beforeFailure && !hasUnreadToDeliver()))
        return false;
    deliver(std::exchange(m_kernel, {}));
    return true;
}

bool ScriptedEventSocket::raiseClosed()
{
    Connection *c = current();
    // Bytes not taken yet come first; a socket that is not reading does not see the end.
    if (m_setup.strict
        && (m_state != State::Connected || m_paused || c->peerEnded || !m_received.isEmpty() || !m_kernel.isEmpty()))
        return false;
    // The state stays Connected, as the peer has ended only its own direction and the session may
    // still send. Further data and errors are held back by peerEnded in strict mode.
    if (c != nullptr)
        c->peerEnded = true;
    Raising raising(*this, "raise closed");
    Q_EMIT closed();
    return true;
}

bool ScriptedEventSocket::raiseConnected()
{
    if (m_setup.strict && m_state != State::Connecting)
        return false;
    if (m_state == State::Connecting)
        m_state = State::Connected;
    Raising raising(*this, "raise connected");
    Q_EMIT connected();
    return true;
}

bool ScriptedEventSocket::raiseError(qint16 number, const QString &description)
{
    if (m_setup.strict && !canRaiseError())
        return false;
    // The harness has handed on what the kernel held (deliverUnread) first.
    check(m_kernel.isEmpty(), "a failure raised before the bytes that came ahead of it");
    // Done before the signal, so anything the handler sends is counted as dropped.
    breakConnection();
    Raising raising(*this, "raise errorOccurred");
    Q_EMIT errorOccurred(number, description);
    return true;
}

bool ScriptedEventSocket::stall(qint64 backlog)
{
    // The backlog is ignored while connecting. Once connected, repeated stalls add up: two calls
    // with 1000 make a backlog of 2000.
    if (m_state == State::Connecting) {
        // Nothing is queued yet; what is sent once the connection is up stays queued.
        m_stalled = true;
        trace("stall", 0);
        return true;
    }
    if (m_state != State::Connected)
        return false;
    m_stalled = true;
    m_backlog += backlog;
    trace("stall", m_backlog + m_queued);
    return true;
}

bool ScriptedEventSocket::raiseSendProgress(qint64 stillQueued)
{
    if (!m_setup.strict) {
        m_toldBytesToWrite = stillQueued;
    } else {
        // Progress must shrink the queue; an equal or larger remainder is refused.
        if (m_state != State::Connected || bytesToWrite() <= stillQueued)
            return false;
        // The backlog is older than the sent bytes, so the peer takes it first. With a backlog of
        // 100 and 50 queued, a remainder of 120 leaves 70 and 50, and a remainder of 30 leaves 0
        // and 30.
        const qint64 fromBacklog = qMin(m_backlog, bytesToWrite() - stillQueued);
        m_backlog -= fromBacklog;
        m_queued = stillQueued - m_backlog;
        // An emptied queue ends the stall, and later sends are taken at once again.
        m_stalled = stillQueued > 0;
        if (stillQueued <= TunnelSession::HighWaterMark)
            m_sendsAboveMark = 0;
    }
    Raising raising(*this, "raise sendProgress");
    Q_EMIT sendProgress(stillQueued);
    return true;
}

void ScriptedEventSocket::failNextSend(qint16 number, const QString &description)
{
    // close() does not disarm this, so it can strike on a later connection.
    m_failNextSend = true;
    m_sendFailure = SocketError::make(number, description);
}
