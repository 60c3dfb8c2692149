/*
 * Makes writes to a log file fail in a chosen way and takes the failure back later, working on the
 * directory, a mount, the effective user or a process limit. prepare() comes first, since it tests
 * the needed privileges and mounts the tmpfs that block() fills; unblock() then reverses block().
 * Each of the three returns an empty string on success and a reason otherwise. The destructor
 * undoes a block still in force and detaches the tmpfs.
 */
#include "WriteBlocker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t Nobody = 65534;

// Reads errno, so it has to be called before anything else can overwrite it.
QString failure(const char *what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + qt_error_string(errno);
}

} // namespace

WriteBlocker::WriteBlocker(Kind kind, const QString &directory) : m_kind(kind), m_directory(directory) {}

WriteBlocker::~WriteBlocker()
{
    if (m_blocked)
        unblock();
    // MNT_DETACH takes the mount away even while a file in it is still open.
    if (m_tmpfsMounted)
        ::umount2(QFile::encodeName(m_directory).constData(), MNT_DETACH);
}

// A read-only mount put over the directory once the file is open does not stop
// writes through the descriptor, which the log keeps for the run: that kind
// blocks the creation of the file only.
bool WriteBlocker::blocksMidRun() const
{
    return m_kind == Kind::FullDisk || m_kind == Kind::FileSizeLimit;
}

// Mounts made after this are seen by this thread alone and vanish with the
// process; the tests run every log moment on this (the main) thread.
bool WriteBlocker::enterPrivateMountNamespace()
{
    // Static, so the namespace is entered once per process and a failure is remembered too.
    // MS_PRIVATE keeps later mounts from propagating back to the parent namespace.
    static const bool entered = ::unshare(CLONE_NEWNS) == 0
                                && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

QString WriteBlocker::prepare()
{
    const QByteArray dir = QFile::encodeName(m_directory);
    switch (m_kind) {
    case Kind::ParentIsFile:
    case Kind::FileSizeLimit:
        return {};
    case Kind::NoWritePermission:
        if (::geteuid() != 0)
            return {};
        // The writer will be "nobody" for the blocked span: it must reach the
        // directory, just not write into it.
        if (::chmod(QFile::encodeName(QFileInfo(m_directory).path()).constData(), 0755) != 0)
            return failure("chmod");
        // A rehearsal of the switch block() makes, so that a missing privilege shows before
        // anything is blocked.
        if (::seteuid(Nobody) != 0)
            return QStringLiteral("cannot take another effective user id: ") + qt_error_string(errno);
        if (::seteuid(0) != 0)
            return QStringLiteral("cannot take back the effective user id 0: ") + qt_error_string(errno);
        return {};
    case Kind::ReadOnlyMount:
        if (!enterPrivateMountNamespace())
            return QStringLiteral("needs a private mount namespace (CAP_SYS_ADMIN)");
        return {};
    case Kind::FullDisk:
        if (!enterPrivateMountNamespace())
            return QStringLiteral("needs a private mount namespace (CAP_SYS_ADMIN)");
        if (::mount("tmpfs", dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            return failure("mount tmpfs");
        m_tmpfsMounted = true;
        return {};
    }
    return {};
}

QString WriteBlocker::block(const QString &logFile)
{
    const QByteArray dir = QFile::encodeName(m_directory);
    switch (m_kind) {
    case Kind::ParentIsFile:
        // rmdir removes only an empty directory, so this kind has to be blocked before a log
        // exists there. The plain file then takes the directory's name, and no path below it can
        // be opened.
        if (!QDir().rmdir(m_directory))
            return QStringLiteral("the directory is not empty");
        if (QFile file(m_directory); !file.open(QIODevice::WriteOnly))
            return file.errorString();
        break;
    case Kind::NoWritePermission:
        // Has to precede seteuid: the unprivileged user could not change the mode of a directory
        // it does not own.
        if (::chmod(dir.constData(), 0555) != 0)
            return failure("chmod");
        if (::geteuid() == 0) {
            if (::seteuid(Nobody) != 0)
                return failure("seteuid");
            m_droppedUser = true;
        }
        break;
    case Kind::ReadOnlyMount:
        // Binding the directory onto itself makes it a mount of its own, so the read-only remount
        // below leaves the rest of the filesystem writable.
        if (::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) != 0)
            return failure("bind mount");
        if (::mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            // Built before umount2, which may change errno.
            const QString why = failure("remount read-only");
            ::umount2(dir.constData(), MNT_DETACH);
            return why;
        }
        break;
    case Kind::FullDisk:
        if (const QString why = fillDisk(); !why.isEmpty())
            return why;
        break;
    case Kind::FileSizeLimit: {
        if (::getrlimit(RLIMIT_FSIZE, &m_savedLimit) != 0)
            return failure("getrlimit");
        rlimit tight = m_savedLimit;
        // A log of 1000 bytes may grow to 1000 + RoomLeft; a missing one counts as 0. Only the
        // soft limit drops, so unblock() can raise it again without privilege. It holds for every
        // file the process writes.
        tight.rlim_cur = rlim_t(QFileInfo(logFile).size() + RoomLeft);
        if (m_savedLimit.rlim_max != RLIM_INFINITY && tight.rlim_cur > m_savedLimit.rlim_max)
            return QStringLiteral("the hard file size limit is too low");
        if (::setrlimit(RLIMIT_FSIZE, &tight) != 0)
            return failure("setrlimit");
        break;
    }
    }
    m_blocked = true;
    return {};
}

QString WriteBlocker::unblock()
{
    if (!m_blocked)
        return {};
    // Cleared first, so the destructor does not repeat an unblock that failed halfway.
    m_blocked = false;
    const QByteArray dir = QFile::encodeName(m_directory);
    switch (m_kind) {
    case Kind::ParentIsFile:
        if (!QFile::remove(m_directory) || !QDir().mkdir(m_directory))
            return QStringLiteral("cannot put the directory back");
        break;
    case Kind::NoWritePermission:
        // The user id comes back before the chmod, which needs it.
        if (m_droppedUser && ::seteuid(0) != 0)
            return failure("seteuid back");
        m_droppedUser = false;
        if (::chmod(dir.constData(), 0755) != 0)
            return failure("chmod");
        break;
    case Kind::ReadOnlyMount:
        // Without MNT_DETACH this fails while the mount is busy.
        if (::umount2(dir.constData(), 0) != 0)
            return failure("umount");
        break;
    case Kind::FullDisk:
        if (!QFile::remove(QDir(m_directory).filePath(QStringLiteral("filler"))))
            return QStringLiteral("cannot remove the filler");
        break;
    case Kind::FileSizeLimit:
        if (::setrlimit(RLIMIT_FSIZE, &m_savedLimit) != 0)
            return failure("setrlimit");
        break;
    }
    return {};
}

// Fills the tmpfs to the last page with a filler file, then gives RoomLeft
// bytes back.
QString WriteBlocker::fillDisk()
{
    const QByteArray path = QFile::encodeName(QDir(m_directory).filePath(QStringLiteral("filler")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure("open filler");
    const QByteArray block(4096, 'f');
    off_t size = 0;
    errno = 0;
    // 64 KiB take at most 16 full blocks; the bound ends the loop after 4 MiB if the disk never
    // fills. A short write still counts, and the next one then reports ENOSPC.
    for (int round = 0; round < 1024; ++round) {
        const ssize_t n = ::write(fd, block.constData(), std::size_t(block.size()));
        if (n <= 0)
            break;
        size += n;
    }
    // Taken before ftruncate and close can alter errno.
    const bool full = errno == ENOSPC;
    const bool shrunk = size >= RoomLeft && ::ftruncate(fd, size - RoomLeft) == 0;
    ::close(fd);
    if (!full || !shrunk)
        return QStringLiteral("could not fill the tmpfs");
    return {};
}
