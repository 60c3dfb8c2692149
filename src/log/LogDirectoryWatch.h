#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

// A watch on the directory of the log's file alone: a file removed or renamed
// from outside is noticed at once instead of at the file's next periodic
// check. A watch that cannot be set (no inotify, its limit reached) leaves
// the periodic check.
class LogDirectoryWatch final : public QObject {
    Q_OBJECT
public:
    explicit LogDirectoryWatch(QObject *parent = nullptr);

    // Watches the directory of the file at path, and no other.
    void watchFileOf(const QString &path);
    void stop();

Q_SIGNALS:
    // Something in the directory was created, removed or renamed.
    void changed();

private:
    void watchOnly(const QString &directory);

    QFileSystemWatcher m_watcher;
};
