#include "ReadBlocks.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

ReadBlocks::Blocks &ReadBlocks::blocks()
{
    thread_local Blocks threadBlocks;
    return threadBlocks;
}

int ReadBlocks::freeSlot(const Blocks &blocks)
{
    for (int i = 0; i < Slots; ++i) {
        const QByteArray &block = blocks.handedOn[std::size_t(i)];
        if (block.isNull() || block.isDetached())
            return i;
    }
    return -1;
}

// A block to read into: one handed on whose last other user (a send, the
// log's writer) has let go, or a fresh one. What that user did with the bytes
// is over before they are overwritten.
QByteArray ReadBlocks::takeBlock(Blocks &blocks)
{
    for (QByteArray &block : blocks.handedOn) {
        // Still in use (queued, say)? Writing to it would only make a copy.
        if (block.isNull() || !block.isDetached())
            continue;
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
    const int slot = n >= HandOnFrom ? freeSlot(b) : -1;
    if (slot < 0) {
        *chunk = QByteArray(b.buffer.constData(), n);
        return n;
    }
    QByteArray &kept = b.handedOn[std::size_t(slot)];
    // The slot's own block, if it had one that is free, is the next to read into.
    QByteArray next = std::exchange(kept, {});
    *chunk = std::exchange(b.buffer, {});
    chunk->truncate(n);
    kept = *chunk;
    if (!next.isNull()) {
        std::atomic_thread_fence(std::memory_order_acquire);
        next.resize(BlockSize);
        b.buffer = std::move(next);
    }
    return n;
}
