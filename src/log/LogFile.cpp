#include "LogFile.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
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

LogFile::Outcome failed(QString reason)
{
    LogFile::Outcome outcome;
    outcome.failure = std::move(reason);
    return outcome;
}

} // namespace

LogFile::LogFile(const QString &path)
    : m_requestedPath(path), m_path(path), m_nativePath(QFile::encodeName(path))
{
}

void LogFile::setCheckInterval(std::chrono::milliseconds interval)
{
    m_checkInterval = std::max(interval, std::chrono::milliseconds(0));
}

LogFile::Outcome LogFile::append(std::span<const QByteArrayView> parts)
{
    Q_ASSERT(parts.size() <= std::size_t(MaxParts));
    if (parts.size() > std::size_t(MaxParts))
        return failed(QStringLiteral("too many parts for one write"));

    Outcome outcome;
    if (m_fd.isOpen() && checkDue() && !stillOurs())
        closeFile();
    if (!m_fd.isOpen()) {
        outcome = open();
        if (!outcome.failure.isEmpty())
            return outcome;
    }

    std::array<iovec, MaxParts> vectors{};
    int count = 0;
    for (const QByteArrayView part : parts) {
        if (!part.isEmpty())
            vectors[count++] = iovec{const_cast<char *>(part.data()), std::size_t(part.size())};
    }

    // A short write (full disk, file size limit) is followed by one more try,
    // which either goes on or names the error; each round makes progress or stops.
    LogSpace::WriteScope scope(*m_space);
    int first = 0;
    while (first < count) {
        const ssize_t n = ::pwritev(m_fd.get(), vectors.data() + first, count - first, m_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outcome.failure = n < 0 ? qt_error_string(errno) : QStringLiteral("no data could be written");
            break;
        }
        m_size += n;
        outcome.written += n;
        scope.written(m_size);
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
    return outcome;
}

bool LogFile::checkDue() const
{
    return m_checkSoon || m_checkInterval.count() == 0 || Clock::now() - m_lastCheck >= m_checkInterval;
}

bool LogFile::stillOurs()
{
    m_lastCheck = Clock::now();
    m_checkSoon = false;
    struct stat held {};
    struct stat onPath {};
    if (::fstat(m_fd.get(), &held) != 0)
        return false;
    // While an earlier run's tail is being cut, the file is longer than the log.
    if (qint64(held.st_size) != m_size && !(m_space->cutting() && qint64(held.st_size) > m_size))
        return false;
    if (::lstat(m_nativePath.constData(), &onPath) != 0)
        return false;
    return onPath.st_dev == held.st_dev && onPath.st_ino == held.st_ino;
}

// Opens the run's file and takes its lock. The name in use comes first, so a
// file begun anew keeps its name where it can; a name that another run holds
// locked is passed over for the next numbered one. Everything else that stops
// a name is a failure, not a reason to write elsewhere: a symbolic link planted
// in the file's place must be told, not avoided.
LogFile::Outcome LogFile::open()
{
    for (int i = 0; i <= MaxNames; ++i) {
        const int number = i == 0 ? m_number : i;
        if (i > 0 && number == m_number)
            continue;
        const QByteArray nativePath = QFile::encodeName(numberedPath(number));
        // A failure is told with the name it is about.
        const auto refuse = [&](QString reason) {
            useNumber(number);
            return failed(std::move(reason));
        };
        int fd;
        do {
            fd = ::open(nativePath.constData(), OpenFlags, OwnerOnly);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return refuse(openFailure(errno));
        UniqueDescriptor file(fd);

        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return refuse(qt_error_string(errno));
        if (!S_ISREG(st.st_mode))
            return refuse(openFailure(ENXIO));
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        // Held by another run. A file system without locks (some network
        // mounts) is written all the same.
        if (locked != 0 && errno == EWOULDBLOCK)
            continue;

        Outcome outcome;
        const bool asLeft = m_begun && quint64(st.st_dev) == m_device
                            && quint64(st.st_ino) == m_inode && qint64(st.st_size) == m_size;
        if (!asLeft) {
            // Begin the file: the first write of the run, or the file is no
            // longer the one written so far. Checks come before anything is
            // changed, so a refused file is left exactly as it was.
            if (st.st_nlink > 1)
                return refuse(QStringLiteral("it has other hard links (not written through)"));
            if ((st.st_mode & 07777) != OwnerOnly && ::fchmod(fd, OwnerOnly) != 0)
                return refuse(QStringLiteral("cannot make it owner-only: ") + qt_error_string(errno));
            // A short file is emptied here; a long one behind the writer
            // (LogSpace), since cutting gigabytes takes seconds.
            if (st.st_size != 0 && st.st_size <= LogSpace::CutStep && ::ftruncate(fd, 0) != 0)
                return refuse(qt_error_string(errno));
            outcome.begunAnew = m_begun;
            m_begun = true;
            m_device = quint64(st.st_dev);
            m_inode = quint64(st.st_ino);
            m_size = 0;
        }
        m_fd = std::move(file);
        const qint64 oldSize = asLeft || st.st_size <= LogSpace::CutStep ? m_size : qint64(st.st_size);
        m_space = std::make_unique<LogSpace>(m_fd.get(), m_size, oldSize);
        useNumber(number);
        m_lastCheck = Clock::now();
        m_checkSoon = false;
        outcome.opened = true;
        return outcome;
    }
    return failed(QStringLiteral("it and every numbered name up to %1 are held by other runs")
                      .arg(QFileInfo(numberedPath(MaxNames)).fileName()));
}

void LogFile::closeFile()
{
    m_space.reset();
    m_fd.reset();
}

void LogFile::useNumber(int number)
{
    m_number = number;
    m_path = numberedPath(number);
    m_nativePath = QFile::encodeName(m_path);
}

// "debug.log" as number 1, then "debug-2.log", "debug-3.log", ... beside it.
QString LogFile::numberedPath(int number) const
{
    if (number <= 1)
        return m_requestedPath;
    const QFileInfo info(m_requestedPath);
    const QString suffix = info.suffix();
    const QString name = info.completeBaseName() + QLatin1Char('-') + QString::number(number)
                         + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    return m_requestedPath.left(m_requestedPath.size() - info.fileName().size()) + name;
}
