#include "LogDirectoryWatch.h"

#include <QFileInfo>
#include <QStringList>

LogDirectoryWatch::LogDirectoryWatch(QObject *parent) : QObject(parent)
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &LogDirectoryWatch::changed);
}

void LogDirectoryWatch::watchFileOf(const QString &path)
{
    const QString directory = QFileInfo(path).absolutePath();
    if (!m_watcher.directories().contains(directory))
        watchOnly(directory);
}

void LogDirectoryWatch::stop()
{
    watchOnly(QString());
}

void LogDirectoryWatch::watchOnly(const QString &directory)
{
    // removePaths() warns of an empty list, so only what is watched is removed.
    if (const QStringList watched = m_watcher.directories(); !watched.isEmpty())
        m_watcher.removePaths(watched);
    if (!directory.isEmpty())
        m_watcher.addPath(directory);
}
