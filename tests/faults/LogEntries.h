#pragma once

#include <QByteArray>
#include <QList>

// A traffic log read back as entries. Chunks may hold line ends, so an entry
// runs up to the CR LF that is followed by the next entry's prefix (or the end
// of the file); test data is chosen so that it never holds such a sequence.
struct LogEntry {
    enum class Kind { Connection, Started, Client, Server, Stopped };
    Kind kind;
    // The chunk for Client and Server, the rest of the line for the others.
    QByteArray text;
};

struct LogEntries {
    QList<LogEntry> entries;
    // Empty when the whole file is well-formed entries; else where and why not.
    QByteArray problem;

    static LogEntries parse(const QByteArray &file);

    int count(LogEntry::Kind kind) const;
    // The chunks of one kind joined in order.
    QByteArray joined(LogEntry::Kind kind) const;
};
