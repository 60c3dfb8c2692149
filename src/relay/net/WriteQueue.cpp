#include "WriteQueue.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

void WriteQueue::append(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    m_chunks.push_back(data);
    m_bytes += data.size();
}

void WriteQueue::clear()
{
    m_chunks.clear();
    m_headOffset = 0;
    m_bytes = 0;
}

WriteQueue::Outcome WriteQueue::flush(int fd)
{
    constexpr int MaxIov = 64;
    while (m_bytes > 0) {
        iovec iov[MaxIov];
        int n = 0;
        for (auto it = m_chunks.begin(); it != m_chunks.end() && n < MaxIov; ++it, ++n) {
            const qsizetype skip = (n == 0) ? m_headOffset : 0;
            iov[n].iov_base = const_cast<char *>(it->constData() + skip);
            iov[n].iov_len = static_cast<size_t>(it->size() - skip);
        }
        ssize_t written;
        if (m_target == Target::Socket) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(n);
            // MSG_NOSIGNAL: a peer that has gone is an EPIPE error here, not a SIGPIPE.
            written = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        } else {
            // sendmsg() only takes sockets; a reader of a pipe that has gone is
            // EPIPE here too where SIGPIPE is ignored.
            written = ::writev(fd, iov, n);
        }
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return {Result::WouldBlock};
            return {Result::Failed, errno};
        }
        m_bytes -= written;
        qsizetype left = written;
        while (left > 0) {
            const qsizetype inHead = m_chunks.front().size() - m_headOffset;
            if (left < inHead) {
                m_headOffset += left;
                break;
            }
            left -= inHead;
            m_chunks.pop_front();
            m_headOffset = 0;
        }
    }
    return {Result::Drained};
}
