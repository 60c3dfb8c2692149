#pragma once

#include "LogSpace.h"
#include "TimeLimits.h"
#include "UniqueDescriptor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <span>
#include <utility>

// The log's file on disk, written by appending only what it does not hold yet.
//
// The file stays open for the run, and an append is one gathered write at the
// end of what this object wrote. The descriptor holds an exclusive lock on the
// file (flock): a second program run that finds the name locked writes its own
// log under the next free numbered name in the same place ("debug-2.log",
// "debug-3.log", ...), so two runs in one directory never cut or overwrite each
// other's file.
//
// The object remembers which file it writes (device and inode) and how many
// bytes, and notices a file that was removed, cut, grown or replaced from
// outside: an append checks that the path still leads to the file with the
// size written, at most every checkInterval() (so that a moment costs one
// write, not a stat and a write), and at the next append after checkSoon() (a
// watch on the directory calls it). A changed file is begun anew instead of
// appending to something that no longer matches the log; a file that was only
// out of reach for a while (its directory moved away and back) is gone on with.
//
// The file is the record of everything relayed, passwords included, so it is
// kept owner-only (0600), and whatever is not a plain file of our own in its
// place (a symbolic link, a hard link to another file, a FIFO, a device) is
// refused rather than written through: a link planted beside the program must
// not make it write elsewhere.
//
// The disk beyond the write position is a LogSpace's, on a thread of its own:
// an earlier run's file is emptied there instead of in the first append, blocks
// are reserved ahead and written pages handed back behind. When the file is
// closed it holds exactly what was written.
class LogFile {
public:
    // At most this many parts go into one append (one gathered write).
    static constexpr int MaxParts = 32;
    // The numbered names a run tries when the file is locked: up to "debug-64.log".
    static constexpr int MaxNames = 64;

    struct Outcome {
        // Bytes that reached the file, counted from the front of the parts.
        qint64 written = 0;
        // The file had been changed from outside and was begun anew.
        bool begunAnew = false;
        // A file was opened for this append: the first of the run, or one after
        // a change from outside. path() is the file now written.
        bool opened = false;
        // Why not every part reached the file; empty when all did.
        QString failure;
    };

    explicit LogFile(const QString &path = QString());

    // The file written: the path asked for, or a numbered name beside it when
    // another run holds that one.
    QString path() const { return m_path; }
    QString requestedPath() const { return m_requestedPath; }
    // What the file holds as far as this object wrote it.
    qint64 size() const { return m_size; }
    // Whether the run's first write has begun the file.
    bool hasBegun() const { return m_begun; }

    std::chrono::milliseconds checkInterval() const { return m_checkInterval; }
    // 0 checks at every append.
    void setCheckInterval(std::chrono::milliseconds interval);
    // The next append checks the file whenever it was checked last.
    void checkSoon() { m_checkSoon = true; }

    // Appends the parts in order. The first append begins the file afresh,
    // replacing whatever an earlier run left under that name; before it, an
    // existing file is not touched. An append without parts checks the file
    // if due and reopens it if needed, and writes nothing.
    Outcome append(std::span<const QByteArrayView> parts);

private:
    using Clock = std::chrono::steady_clock;

    bool checkDue() const;
    // Whether the path still leads to the open file, holding what was written.
    bool stillOurs();
    Outcome open();
    void closeFile();
    QString numberedPath(int number) const;
    // Writes under the name of that number from now on.
    void useNumber(int number);

    QString m_requestedPath;
    QString m_path;
    QByteArray m_nativePath;
    // 1 for the path asked for, 2 for "debug-2.log", ...
    int m_number = 1;
    UniqueDescriptor m_fd;
    // Goes before m_fd closes (it works on a duplicate of its own).
    std::unique_ptr<LogSpace> m_space;
    bool m_begun = false;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    qint64 m_size = 0;
    std::chrono::milliseconds m_checkInterval{TimeLimits::standard().logFileCheck};
    Clock::time_point m_lastCheck;
    bool m_checkSoon = false;
};
