#include "LogFile.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr mode_t OwnerOnly = S_IRUSR | S_IWUSR;

// O_NOFOLLOW: a symbolic link in the file's place fails the open (ELOOP) instead
// of being followed. O_NONBLOCK: a FIFO planted there fails at once (ENXIO)
// instead of blocking the relay until someone reads it; plain files ignore it.
constexpr int OpenFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

QString openFailure(int error)
{
    switch (error) {
    case ELOOP:
        return QStringLiteral("a symbolic link is in its place (not followed)");
    case ENXIO:
        return QStringLiteral("something other than a plain file is in its place");
    default:
        return qt_error_string(error);
    }
}

// Closes on every early return; the normal path closes by hand to see the result.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

LogFile::Outcome failed(QString reason)
{
    LogFile::Outcome outcome;
    outcome.failure = std::move(reason);
    return outcome;
}

} // namespace

LogFile::LogFile(const QString &path) : m_path(path), m_nativePath(QFile::encodeName(path)) {}

LogFile::Outcome LogFile::append(std::span<const QByteArrayView> parts)
{
    Q_ASSERT(parts.size() <= std::size_t(MaxParts));
    if (parts.size() > std::size_t(MaxParts))
        return failed(QStringLiteral("too many parts for one write"));

    int fd;
    do {
        fd = ::open(m_nativePath.constData(), OpenFlags, OwnerOnly);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failed(openFailure(errno));
    Descriptor file(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failed(qt_error_string(errno));
    if (!S_ISREG(st.st_mode))
        return failed(openFailure(ENXIO));

    Outcome outcome;
    const bool asLeft = m_begun && quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode
                        && qint64(st.st_size) == m_size;
    if (!asLeft) {
        // Begin the file: the first write of the run, or the file is no longer
        // the one written so far. Checks come before anything is changed, so a
        // refused file is left exactly as it was.
        if (st.st_nlink > 1)
            return failed(QStringLiteral("it has other hard links (not written through)"));
        if ((st.st_mode & 07777) != OwnerOnly && ::fchmod(fd, OwnerOnly) != 0)
            return failed(QStringLiteral("cannot make it owner-only: ") + qt_error_string(errno));
        if (st.st_size != 0 && ::ftruncate(fd, 0) != 0)
            return failed(qt_error_string(errno));
        outcome.begunAnew = m_begun;
        m_begun = true;
        m_device = quint64(st.st_dev);
        m_inode = quint64(st.st_ino);
        m_size = 0;
    }

    std::array<iovec, MaxParts> vectors{};
    int count = 0;
    for (const QByteArrayView part : parts) {
        if (!part.isEmpty())
            vectors[count++] = iovec{const_cast<char *>(part.data()), std::size_t(part.size())};
    }

    // A short write (full disk, file size limit) is followed by one more try,
    // which either goes on or names the error; each round makes progress or stops.
    int first = 0;
    while (first < count) {
        const ssize_t n = ::pwritev(fd, vectors.data() + first, count - first, m_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outcome.failure = n < 0 ? qt_error_string(errno) : QStringLiteral("no data could be written");
            break;
        }
        m_size += n;
        outcome.written += n;
        for (std::size_t left = std::size_t(n); left > 0;) {
            iovec &v = vectors[first];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                ++first;
            } else {
                v.iov_base = static_cast<char *>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
    }

    if (::close(file.release()) != 0 && outcome.failure.isEmpty())
        outcome.failure = qt_error_string(errno);
    return outcome;
}
