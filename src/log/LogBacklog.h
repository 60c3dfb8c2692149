#pragma once

#include "LogFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <span>

// The log's file and the text it does not hold yet.
//
// The file is the record: a write appends only what the file does not hold,
// so a run writes as many bytes as the log has, and memory holds only text
// that failed to reach the disk, in log order, as a continuation of the file.
// Such text waits (up to the waiting limit) for the next write; text past the
// limit is dropped, and one gap marker in the file says how many bytes are
// missing where they would have been. Entries are kept or dropped whole,
// except one that the file already began: its rest is kept whatever the
// limit, since the file must go on exactly where it stopped.
//
// Used by one thread at a time (the log's writer thread, or the event loop
// without one).
class LogBacklog {
public:
    static constexpr qint64 DefaultWaitingLimit = qint64(64) * 1024 * 1024;

    explicit LogBacklog(const QString &path);

    LogFile &file() { return m_file; }
    const LogFile &file() const { return m_file; }
    // Writes into path from now on, begun afresh at its first write.
    void setFilePath(const QString &path);
    // No file at all: every write fails with that reason until another path is set.
    void setNowhere(bool nowhere) { m_nowhere = nowhere; }
    void setWaitingLimit(qint64 bytes) { m_waitingLimit = qMax<qint64>(0, bytes); }

    qint64 waitingBytes() const { return m_waiting.size(); }
    qint64 bytesWritten() const { return m_bytesWritten; }
    // Whether anything waits for the file: text, or a gap to mark.
    bool holdsText() const { return !m_waiting.isEmpty() || m_missingBytes > 0; }

    // Appends text at the end of the log without writing the file.
    void append(const QByteArray &text);
    // Writes everything that waits and then the parts, in one gathered write.
    // The parts go to the file from where they are and are copied into
    // memory only if the write fails. groupSize parts make one entry (all of
    // them by default), kept or dropped whole.
    LogFile::Outcome writeThrough(std::span<const QByteArrayView> parts, std::size_t groupSize = 0);

private:
    // Keeps unwritten text in memory, or counts it as missing past the limit.
    void keep(std::span<const QByteArrayView> parts);
    bool fits(qint64 bytes) const;

    LogFile m_file;
    bool m_nowhere = false;
    qint64 m_waitingLimit = DefaultWaitingLimit;
    QByteArray m_waiting;
    // Bytes dropped after m_waiting; the next write puts the gap marker there.
    qint64 m_missingBytes = 0;
    qint64 m_bytesWritten = 0;
};
