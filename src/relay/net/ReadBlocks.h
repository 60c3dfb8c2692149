#pragma once

#include <QByteArray>

#include <array>

// Reads a descriptor in blocks of BlockSize without allocating per read.
//
// A large read hands the block itself on with its data (no copy); a short one
// is copied out, so that a small chunk waiting in a queue does not pin a whole
// block, and the block is read into again. A block handed on is reused once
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
    // Blocks handed on with their data that are kept for reuse: the one being
    // sent, the two the traffic log's writer may hold (LogStage's limit) and
    // one to read into again.
    static constexpr int Spare = 4;

    // One read() from fd (retried on EINTR). Returns what read() returned:
    // > 0 with those bytes in *chunk, 0 at end of input, < 0 with errno set.
    static qint64 read(int fd, QByteArray *chunk);

private:
    struct Blocks {
        QByteArray buffer;
        std::array<QByteArray, Spare> handedOn;
        int nextHandedOn = 0;
    };
    static Blocks &blocks();
    static QByteArray takeBlock(Blocks &blocks);
};
