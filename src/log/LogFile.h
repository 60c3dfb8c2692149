#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <span>

// The log's file on disk, written by appending only what it does not hold yet.
//
// Every append opens the file, checks it, writes and closes it again, so no
// descriptor stays open between two log moments. The object remembers which
// file it wrote (device and inode) and how many bytes, so it notices a file that
// was removed, cut, grown or replaced from outside and begins it anew instead of
// appending to something that no longer matches the log.
//
// The file is the record of everything relayed, passwords included, so it is
// kept owner-only (0600), and whatever is not a plain file of our own in its
// place (a symbolic link, a hard link to another file, a FIFO, a device) is
// refused rather than written through: a link planted beside the program must
// not make it write elsewhere.
class LogFile {
public:
    // At most this many parts go into one append (one gathered write).
    static constexpr int MaxParts = 8;

    struct Outcome {
        // Bytes that reached the file, counted from the front of the parts.
        qint64 written = 0;
        // The file had been changed from outside and was begun anew.
        bool begunAnew = false;
        // Why not every part reached the file; empty when all did.
        QString failure;
    };

    explicit LogFile(const QString &path = QString());

    QString path() const { return m_path; }
    // What the file holds as far as this object wrote it.
    qint64 size() const { return m_size; }

    // Appends the parts in order. The first append begins the file afresh,
    // replacing whatever an earlier run left under that name; before it, an
    // existing file is not touched.
    Outcome append(std::span<const QByteArrayView> parts);

private:
    QString m_path;
    QByteArray m_nativePath;
    bool m_begun = false;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    qint64 m_size = 0;
};
