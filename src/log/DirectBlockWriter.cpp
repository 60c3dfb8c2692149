#include "DirectBlockWriter.h"

#include <QByteArray>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// More than any append has (LogFile::MaxParts).
constexpr int MaxVectors = 64;

// The vectors' bytes from skip on, at most n of them, as vectors of their own.
int slice(const iovec *vectors, int count, qint64 skip, qint64 n, std::array<iovec, MaxVectors> &out)
{
    int made = 0;
    for (int i = 0; i < count && n > 0 && made < MaxVectors; ++i) {
        const qint64 length = qint64(vectors[i].iov_len);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const qint64 take = qMin(length - skip, n);
        out[made++] = iovec{static_cast<char *>(vectors[i].iov_base) + skip, std::size_t(take)};
        n -= take;
        skip = 0;
    }
    return made;
}

// The ordinary write of n bytes from skip on: what it wrote, or -1.
ssize_t writeOrdinary(int fd, const iovec *vectors, int count, qint64 skip, qint64 n, qint64 position)
{
    std::array<iovec, MaxVectors> part{};
    const int parts = slice(vectors, count, skip, n, part);
    ssize_t written;
    do {
        written = ::pwritev(fd, part.data(), parts, position);
    } while (written < 0 && errno == EINTR);
    return written;
}

} // namespace

std::unique_ptr<DirectBlockWriter> DirectBlockWriter::open(int fd)
{
    // A second open file of the same inode, reached through the descriptor
    // (not the path, which may lead elsewhere by now): O_DIRECT is a flag of
    // the open file, so the ordinary descriptor keeps writing through the cache.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    int directFd;
    do {
        directFd = ::open(self.constData(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    } while (directFd < 0 && errno == EINTR);
    // O_NOFOLLOW fails on the /proc link itself on some kernels: try without.
    if (directFd < 0 && errno == ELOOP) {
        do {
            directFd = ::open(self.constData(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
        } while (directFd < 0 && errno == EINTR);
    }
    if (directFd < 0)
        return nullptr;
    auto *staging = static_cast<char *>(std::aligned_alloc(std::size_t(Block), std::size_t(StagingBytes)));
    if (!staging) {
        ::close(directFd);
        return nullptr;
    }
    return std::unique_ptr<DirectBlockWriter>(new DirectBlockWriter(directFd, staging));
}

DirectBlockWriter::DirectBlockWriter(int directFd, char *staging) : m_directFd(directFd), m_staging(staging) {}

DirectBlockWriter::~DirectBlockWriter()
{
    giveUp();
    std::free(m_staging);
}

void DirectBlockWriter::giveUp()
{
    if (m_directFd >= 0)
        ::close(m_directFd);
    m_directFd = -1;
}

void DirectBlockWriter::stage(const iovec *vectors, int count, qint64 skip, qint64 n)
{
    char *to = m_staging;
    for (int i = 0; i < count && n > 0; ++i) {
        const qint64 length = qint64(vectors[i].iov_len);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const qint64 take = qMin(length - skip, n);
        std::memcpy(to, static_cast<const char *>(vectors[i].iov_base) + skip, std::size_t(take));
        to += take;
        n -= take;
        skip = 0;
    }
}

ssize_t DirectBlockWriter::pwritev(int fd, const iovec *vectors, int count, qint64 position)
{
    Q_ASSERT(count <= MaxVectors);
    qint64 total = 0;
    for (int i = 0; i < count; ++i)
        total += qint64(vectors[i].iov_len);
    const qint64 firstBoundary = (position + Block - 1) / Block * Block;
    const qint64 lastBoundary = (position + total) / Block * Block;
    // Without one whole block there is nothing to write directly.
    if (!active() || lastBoundary - firstBoundary < Block)
        return writeOrdinary(fd, vectors, count, 0, total, position);

    qint64 done = 0;
    // What a failure leaves: the bytes written before it, or the failure itself.
    const auto stopped = [&done]() -> ssize_t { return done > 0 ? ssize_t(done) : -1; };
    if (const qint64 head = firstBoundary - position; head > 0) {
        const ssize_t n = writeOrdinary(fd, vectors, count, 0, head, position);
        if (n < 0)
            return -1;
        done = n;
        if (n < head)
            return ssize_t(done);
    }
    while (position + done + Block <= lastBoundary) {
        const qint64 n = qMin(StagingBytes, lastBoundary - position - done);
        stage(vectors, count, done, n);
        ssize_t written;
        do {
            written = ::pwrite(m_directFd, m_staging, std::size_t(n), position + done);
        } while (written < 0 && errno == EINTR);
        if (written < 0 && errno == EINVAL) {
            // Refused by the file system: the rest goes the ordinary way.
            giveUp();
            break;
        }
        if (written <= 0)
            return stopped();
        done += written;
        if (written < n)
            return ssize_t(done);
    }
    if (done < total) {
        const ssize_t n = writeOrdinary(fd, vectors, count, done, total - done, position + done);
        if (n < 0)
            return stopped();
        done += n;
    }
    return ssize_t(done);
}
