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
class ReadBlocks {
public:
    static constexpr qint64 BlockSize = 1024 * 1024;
    // Blocks handed on with their data that are kept for reuse: the one being
    // sent, the two the traffic log's writer may hold (LogStage's limit) and
    // one to read into again.
    static constexpr int Spare = 4;

    // One read() from fd (retried on EINTR). Returns what read() returned:
    // > 0 with those bytes in *chunk, 0 at end of input, < 0 with errno set.
    qint64 read(int fd, QByteArray *chunk);

private:
    QByteArray takeBlock();

    QByteArray m_buffer;
    std::array<QByteArray, Spare> m_handedOn;
    int m_nextHandedOn = 0;
};
