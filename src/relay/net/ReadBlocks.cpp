#include "ReadBlocks.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

ReadBlocks::Blocks &ReadBlocks::blocks()
{
    thread_local Blocks threadBlocks;
    return threadBlocks;
}

QByteArray ReadBlocks::takeBlock(Blocks &blocks)
{
    for (QByteArray &block : blocks.handedOn) {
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
    Blocks &b = blocks();
    if (b.buffer.isEmpty())
        b.buffer = takeBlock(b);
    ssize_t n;
    do {
        n = ::read(fd, b.buffer.data(), static_cast<size_t>(BlockSize));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    if (n >= BlockSize / 2) {
        *chunk = std::exchange(b.buffer, {});
        chunk->truncate(n);
        b.handedOn[b.nextHandedOn] = *chunk;
        b.nextHandedOn = (b.nextHandedOn + 1) % Spare;
    } else {
        *chunk = QByteArray(b.buffer.constData(), n);
    }
    return n;
}
