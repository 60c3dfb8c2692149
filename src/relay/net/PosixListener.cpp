#include "PosixListener.h"

#include "TcpControl.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Whether count descriptors are still free: each is taken (as a copy of fd)
// and given back at once.
bool descriptorsFree(int fd, int count)
{
    int taken[PosixListener::SpareDescriptors];
    int n = 0;
    while (n < count && n < PosixListener::SpareDescriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            break;
        taken[n++] = copy;
    }
    const bool enough = n == count;
    while (n > 0)
        ::close(taken[--n]);
    return enough;
}

ClientRefusal refusalOf(const ClientOwner::Answer &owner)
{
    return {owner.uid, owner.reason};
}

} // namespace

EventListener *EventListener::createTcp(QObject *parent)
{
    return new PosixListener(parent);
}

PosixListener::PosixListener(QObject *parent) : EventListener(parent)
{
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(TimeLimits::standard().acceptRetry);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

PosixListener::~PosixListener()
{
    close();
}

void PosixListener::setTimeLimits(const TimeLimits &limits)
{
    m_retryTimer.setInterval(limits.acceptRetry);
}

SocketError PosixListener::listen()
{
    close();
    if (m_localPort < 1 || m_localPort > 65535)
        return SocketError::make(SocketError::InvalidArgument, QStringLiteral("Invalid port"));
    // Asked at every accept; opened now, while there are descriptors to spare.
    if (m_clientUsers == ClientUsers::OwnUser)
        m_clientOwner.keepDiagnosticsOpen();
    UniqueDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isOpen())
        return SocketError::fromErrno(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<quint16>(m_localPort));
    // Loopback only: whoever reaches the listener uses the proxy as this user.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd.get(), ListenBacklog) != 0)
        return SocketError::fromErrno(errno);
    m_fd = std::move(fd);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &PosixListener::acceptIncoming);
    return {};
}

void PosixListener::close()
{
    m_retryTimer.stop();
    m_notifier.reset();
    m_fd.reset();
    m_pending.refuse();
}

AcceptedConnection PosixListener::take(qint32 requestId)
{
    if (!m_pending || m_pending.requestId() != requestId)
        return AcceptedConnection::none(requestId);
    return std::move(m_pending);
}

void PosixListener::refuse(qint32 requestId)
{
    if (m_pending && m_pending.requestId() == requestId)
        m_pending.refuse();
}

void PosixListener::acceptIncoming()
{
    int fd = -1;
    if (descriptorsFree(m_fd.get(), SpareDescriptors))
        fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    else
        errno = EMFILE;
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            backOff();
        return;
    }
    if (!admits(fd))
        return;
    if (m_pending) {
        // One client at a time: a second one is refused, never queued.
        TcpControl::resetAndClose(fd);
        return;
    }
    const qint32 id = ++m_nextRequestId;
    if (m_nextRequestId == std::numeric_limits<qint32>::max())
        m_nextRequestId = 0;
    m_pending = AcceptedConnection(id, fd);
    Q_EMIT connectionRequest(id);
}

// Out of descriptors, or too few left to carry the client: the connection
// stays in the backlog. Stop watching for a moment instead of spinning on a
// listener that stays readable.
void PosixListener::backOff()
{
    m_notifier->setEnabled(false);
    m_retryTimer.start();
}

// Before anything else is done with the client: it gets no byte, the proxy
// is not asked, nothing is logged, and the one-client slot is as it was.
// Finding the owner is one socket diagnostics round trip, answered by the
// kernel inside the call.
bool PosixListener::admits(int fd)
{
    if (m_clientUsers == ClientUsers::AnyUser)
        return true;
    const ClientOwner::Answer owner = m_clientOwner.ownerOf(fd);
    if (owner.isThisProcessUser())
        return true;
    TcpControl::resetAndClose(fd);
    Q_EMIT clientRefused(refusalOf(owner));
    return false;
}
