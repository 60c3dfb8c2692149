#include "ReadBlocks.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

QByteArray ReadBlocks::takeBlock()
{
    for (QByteArray &block : m_handedOn) {
        // Still in use (queued, say)? Writing to it would only make a copy.
        if (block.isNull() || !block.isDetached())
            continue;
        // Its last other user (a send job, say) has let go: what it did with
        // the bytes is over before they are overwritten.
        std::atomic_thread_fence(std::memory_order_acquire);
        QByteArray reused = std::exchange(block, {});
        // The capacity is still a whole block: no allocation, no copy.
        reused.resize(BlockSize);
        return reused;
    }
    return QByteArray(BlockSize, Qt::Uninitialized);
}

qint64 ReadBlocks::read(int fd, QByteArray *chunk)
{
    if (m_buffer.isEmpty())
        m_buffer = takeBlock();
    ssize_t n;
    do {
        n = ::read(fd, m_buffer.data(), static_cast<size_t>(BlockSize));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    if (n >= BlockSize / 2) {
        *chunk = std::exchange(m_buffer, {});
        chunk->truncate(n);
        m_handedOn[m_nextHandedOn] = *chunk;
        m_nextHandedOn = (m_nextHandedOn + 1) % Spare;
    } else {
        *chunk = QByteArray(m_buffer.constData(), n);
    }
    return n;
}
