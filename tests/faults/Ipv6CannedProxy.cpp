/*
 * Listens on the IPv6 loopback with plain socket calls and lets a socket notifier drive the
 * accepting. Each accepted connection is kept in order of arrival, so received(i) can be asked for
 * later.
 */
#include "Ipv6CannedProxy.h"

#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Ipv6CannedProxy::Ipv6CannedProxy(const QByteArray &answer, QObject *parent) : QObject(parent), m_answer(answer)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    // The port is left at 0 for bind(), so the kernel picks one and getsockname() reads it back.
    // On failure m_fd stays -1, which isListening() reports.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(addr.sin6_port);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Ipv6CannedProxy::onReadable);
}

Ipv6CannedProxy::~Ipv6CannedProxy()
{
    // The notifier goes before its descriptor is closed, so that it never watches a closed or
    // reused number.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray Ipv6CannedProxy::received(int i) const
{
    // The list holds guarded pointers: an entry turns null when its socket is deleted, and the
    // indexes of the others stay put.
    return i < m_connections.size() && m_connections[i] ? m_connections[i]->received() : QByteArray();
}

void Ipv6CannedProxy::onReadable()
{
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto *socket = new LoopbackSocket(fd, this);
    m_connections << socket;
    connect(socket, &LoopbackSocket::readyRead, this, [this, socket] {
        // readyRead can come again after the blank line has arrived; nothing written and nothing
        // queued means that the answer has not been given yet.
        if (socket->received().contains("\r\n\r\n") && socket->bytesWritten() == 0 && socket->bytesToWrite() == 0)
            socket->write(m_answer);
    });
}
