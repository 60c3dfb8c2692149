#pragma once

#include <QString>

// Makes a log file's directory unreachable and brings it back unchanged: the
// directory is moved aside and a plain file takes its name (opening the log
// then fails with "not a directory"); undoing it moves the very directory back,
// so the file is the same one, with the same size, and the log may go on
// appending to it. Cheap enough to do thousands of times a second.
class LogDirectoryBlocker {
public:
    explicit LogDirectoryBlocker(const QString &directory);
    ~LogDirectoryBlocker();
    LogDirectoryBlocker(const LogDirectoryBlocker &) = delete;
    LogDirectoryBlocker &operator=(const LogDirectoryBlocker &) = delete;

    bool isBlocked() const { return m_blocked; }
    // Both return false if the file system did not go along.
    bool block();
    bool unblock();

private:
    QByteArray m_directory;
    QByteArray m_aside;
    bool m_blocked = false;
};
