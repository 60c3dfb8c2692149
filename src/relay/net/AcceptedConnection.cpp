#include "AcceptedConnection.h"

#include "TcpControl.h"

#include <utility>

AcceptedConnection AcceptedConnection::none(qint32 requestId)
{
    AcceptedConnection c;
    c.m_requestId = requestId;
    return c;
}

AcceptedConnection::AcceptedConnection(qint32 requestId, int fd) : m_valid(true), m_requestId(requestId), m_fd(fd) {}

AcceptedConnection::~AcceptedConnection()
{
    refuse();
}

AcceptedConnection::AcceptedConnection(AcceptedConnection &&other) noexcept
    : m_valid(std::exchange(other.m_valid, false)), m_requestId(other.m_requestId),
      m_fd(std::exchange(other.m_fd, -1))
{
}

AcceptedConnection &AcceptedConnection::operator=(AcceptedConnection &&other) noexcept
{
    if (this != &other) {
        refuse();
        m_valid = std::exchange(other.m_valid, false);
        m_requestId = other.m_requestId;
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int AcceptedConnection::releaseDescriptor()
{
    m_valid = false;
    return std::exchange(m_fd, -1);
}

void AcceptedConnection::refuse()
{
    m_valid = false;
    if (m_fd >= 0)
        TcpControl::resetAndClose(std::exchange(m_fd, -1));
}
