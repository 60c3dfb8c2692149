#pragma once

#include <QByteArray>

#include <array>

// Reads a descriptor in blocks of BlockSize without allocating per read.
//
// A read of at least HandOnFrom bytes hands the block itself on with its data
// (no copy) while there is a slot to keep it in; a shorter one, or one made
// while every slot's block is still in use, is copied out, so that a small
// chunk waiting in a queue does not pin a whole block and the blocks handed on
// never number more than the slots. A block handed on is read into again once
// its last user has let go of it: a fresh block's pages would have to be
// faulted in and cleared by the kernel on every read, which costs as much as
// the read's own copy.
//
// The blocks are the thread's, shared by every descriptor it reads: a read
// ends before the next begins, so one block to read into serves them all, and
// a connection that waits holds no block of its own (hundreds of tunnels cost
// no more here than one).
class ReadBlocks {
public:
    static constexpr qint64 BlockSize = 1024 * 1024;
    // Below this a copy costs less than the block it would pin.
    static constexpr qint64 HandOnFrom = 64 * 1024;
    // Blocks handed on with their data and kept for reuse: the one being sent,
    // those the traffic log's writer may hold (LogStage's limit, in chunks of
    // a few hundred KiB from a socket that is read as fast as it fills) and
    // one more. With the block read into, at most Slots + 1 blocks a thread.
    static constexpr int Slots = 8;

    // One read() from fd (retried on EINTR). Returns what read() returned:
    // > 0 with those bytes in *chunk, 0 at end of input, < 0 with errno set.
    static qint64 read(int fd, QByteArray *chunk);

private:
    struct Blocks {
        QByteArray buffer;
        std::array<QByteArray, Slots> handedOn;
    };
    static Blocks &blocks();
    // A slot whose block nobody else holds, or an empty one; -1 if none.
    static int freeSlot(const Blocks &blocks);
    static QByteArray takeBlock(Blocks &blocks);
};
