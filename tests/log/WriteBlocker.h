#pragma once

#include <QString>

#include <sys/resource.h>

// Makes the log's directory refuse writes in one real way and undoes it again,
// so a test can show that the log keeps going while it cannot write and that the
// file holds everything afterwards.
//
// Tests run as root in CI, where permission bits do not stop a write, so most
// kinds use something that stops root too: a regular file where the directory
// should be, a read-only bind mount or a tiny full tmpfs (both in a private mount
// namespace of this process), a file size limit, or for the permission case a
// temporarily dropped effective user id.
class WriteBlocker {
public:
    enum class Kind {
        ParentIsFile,      // ENOTDIR: the directory's path names a regular file
        NoWritePermission, // EACCES: directory mode 0555, not owned by the writer
        ReadOnlyMount,     // EROFS: the directory bind-mounted read-only
        FullDisk,          // ENOSPC: the directory is a tmpfs of a few pages, filled up
        FileSizeLimit,     // EFBIG: RLIMIT_FSIZE just above the file's size
    };

    // directory: where the log file lies; it must exist and be empty.
    WriteBlocker(Kind kind, const QString &directory);
    ~WriteBlocker();
    WriteBlocker(const WriteBlocker &) = delete;
    WriteBlocker &operator=(const WriteBlocker &) = delete;

    // Kinds that stop writes to a file that is open already; the others stop the
    // file from being created, so they block before the log's first write.
    bool blocksMidRun() const;

    // Sets up what the kind needs before the log writes anything. Returns why the
    // kind cannot be set up on this machine, or an empty string.
    QString prepare();
    // Both return what went wrong, or an empty string.
    QString block(const QString &logFile);
    QString unblock();

    // Bytes a mid-run block still lets through, so that the first write after it
    // is cut short rather than refused whole.
    static constexpr qint64 RoomLeft = 8192;

private:
    static bool enterPrivateMountNamespace();
    QString fillDisk();

    Kind m_kind;
    QString m_directory;
    bool m_blocked = false;
    bool m_tmpfsMounted = false;
    bool m_droppedUser = false;
    rlimit m_savedLimit{};
};
