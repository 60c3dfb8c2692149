#include "SocketConnection.h"

#include <QHostInfo>

#include <cerrno>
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
