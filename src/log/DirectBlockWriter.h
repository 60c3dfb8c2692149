#pragma once

#include <QtGlobal>

#include <memory>

#include <sys/types.h>
#include <sys/uio.h>

// Writes a log's whole blocks past the page cache: the bytes of an append
// that fill whole aligned blocks are copied into an aligned staging buffer and
// written from there through a second descriptor of the file opened with
// O_DIRECT; the bytes before the first block boundary and after the last go
// through the ordinary descriptor, so that the file holds every byte at once
// and stays readable while it grows (tail -f sees each append whole).
//
// Written through the page cache, a long log costs the writer a copy into
// cache pages and then the kernel's writeback and reclaim of pages nobody
// reads back (a 4 GiB run went at half the rate of a 1 GiB one without care);
// written directly it costs one copy into the staging buffer, and the device
// reads it from there. The ordinary writes of the ends touch at most two
// pages per append, which the kernel's writeback takes along, and never a
// page the direct writes cover, so no direct write waits for a cached page
// to be written first.
//
// The staging buffer only ever holds bytes of the append under way: when an
// append returns, all it wrote is in the file, as with an ordinary write.
// A file system that refuses O_DIRECT (at the open or at the first write) is
// written the ordinary way from then on.
class DirectBlockWriter {
public:
    // The alignment of a direct write's offset, length and memory: the page
    // size, which every file system's block size divides here.
    static constexpr qint64 Block = 4096;
    // What one direct write carries at most.
    static constexpr qint64 StagingBytes = qint64(512) * 1024;

    // A writer for the open log file fd, or none where the file cannot be
    // opened for direct writes.
    static std::unique_ptr<DirectBlockWriter> open(int fd);
    ~DirectBlockWriter();
    DirectBlockWriter(const DirectBlockWriter &) = delete;
    DirectBlockWriter &operator=(const DirectBlockWriter &) = delete;

    // As ::pwritev(fd, vectors, count, position): the bytes written from the
    // front of the vectors (fewer after a failure), or -1 with errno set
    // when none could be.
    ssize_t pwritev(int fd, const iovec *vectors, int count, qint64 position);
    // False once the file system refused a direct write.
    bool active() const { return m_directFd >= 0; }

private:
    DirectBlockWriter(int directFd, char *staging);
    // Copies n bytes from the vectors, beginning skip bytes in, into the staging buffer.
    void stage(const iovec *vectors, int count, qint64 skip, qint64 n);
    void giveUp();

    int m_directFd = -1;
    char *m_staging = nullptr;
};
