/*
 * Accepts loopback connections through a socket notifier and passes them on as LoopbackSockets. To
 * hold peers back, it stops accepting, shrinks the backlog and connects to itself until one
 * handshake gets no answer; releasing closes those connections, restores the backlog and resumes
 * accepting. The fillers' ports are remembered beyond that, because completed fillers still wait
 * in the accept queue and must be told from real peers.
 */
#include "LoopbackListener.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Linux queues one connection even at a backlog of 0, so usually filler 1 completes and filler 2
// goes unanswered; the rest is margin.
constexpr int MaxFillers = 4;
// A filler whose handshake has not completed by then was dropped by the kernel:
// the queue is full.
constexpr int FillerHandshakeWait = 200;


quint16 boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Starts a connection and reports whether its handshake completed in time.
bool connectFiller(quint16 port, int *fdOut)
{
    // The descriptor goes to the caller whatever happens next, and the caller has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *fdOut = fd;
    if (fd < 0)
        return false;
    const sockaddr_in addr = LoopbackListener::loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, FillerHandshakeWait) != 1)
        return false;
    // A socket also polls as writable when its connection failed; SO_ERROR is 0 only if the
    // handshake completed.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

} // namespace

LoopbackListener::LoopbackListener(QObject *parent) : QObject(parent)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Port 0 lets the kernel choose; boundPort() reads the choice back after bind().
    const sockaddr_in addr = LoopbackListener::loopbackAddress(0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, Backlog) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = boundPort(fd);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LoopbackListener::onReadable);
}

LoopbackListener::~LoopbackListener()
{
    dropFillers();
    // The notifier must not watch a closed descriptor. As a child object it is deleted only after
    // this body has run.
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LoopbackListener::holdConnections()
{
    if (m_fd < 0)
        return false;
    if (isHolding())
        return true;
    // Otherwise onReadable() would accept the fillers and empty the queue they are meant to fill.
    m_notifier->setEnabled(false);
    // listen() on a listening socket only changes its backlog.
    ::listen(m_fd, 0);
    for (int i = 0; i < MaxFillers; ++i) {
        int fd = -1;
        const bool completed = connectFiller(m_port, &fd);
        if (fd < 0)
            break;
        m_fillers.append(fd);
        m_fillerPorts.insert(boundPort(fd));
        if (!completed)
            return true; // this SYN went unanswered: the queue is full
    }
    // The kernel answered every filler: it does not hold SYNs here.
    releaseConnections();
    return false;
}

void LoopbackListener::releaseConnections()
{
    if (m_fd < 0 || !isHolding())
        return;
    // Closing the fillers also ends the one still in its handshake.
    dropFillers();
    ::listen(m_fd, Backlog);
    m_notifier->setEnabled(true);
}

void LoopbackListener::dropFillers()
{
    for (int fd : std::as_const(m_fillers))
        ::close(fd);
    // An empty list is what makes isHolding() false; m_fillerPorts is left alone for onReadable().
    m_fillers.clear();
}

void LoopbackListener::onReadable()
{
    // One activation may stand for several peers, so this accepts until accept4() fails, normally
    // because the queue is empty.
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // remove() also forgets the port, so a real peer that is given the same one later is not
        // dropped.
        if (m_fillerPorts.remove(ntohs(peer.sin_port))) {
            ::close(fd);
            continue;
        }
        Q_EMIT accepted(new LoopbackSocket(fd, this));
    }
}

quint16 LoopbackListener::unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in addr = LoopbackListener::loopbackAddress(0);
    quint16 port = 0;
    // Binding without listen() is enough to have the kernel pick a port, and leaves nothing there
    // to accept a connection.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        port = boundPort(fd);
    ::close(fd);
    return port;
}

sockaddr_in LoopbackListener::loopbackAddress(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}
