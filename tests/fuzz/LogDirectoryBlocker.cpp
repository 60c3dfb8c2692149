/*
 * Swaps a directory for a plain file and back by renaming, with m_blocked telling each call
 * whether it has work to do.
 */
#include "LogDirectoryBlocker.h"

#include <QFile>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

LogDirectoryBlocker::LogDirectoryBlocker(const QString &directory)
    : m_directory(QFile::encodeName(directory)), m_aside(m_directory + ".aside")
{
}

LogDirectoryBlocker::~LogDirectoryBlocker()
{
    unblock();
}

bool LogDirectoryBlocker::block()
{
    if (m_blocked)
        return true;
    if (std::rename(m_directory.constData(), m_aside.constData()) != 0)
        return false;
    const int fd = ::open(m_directory.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Without this the directory would stay aside while m_blocked is still false.
        std::rename(m_aside.constData(), m_directory.constData());
        return false;
    }
    ::close(fd);
    m_blocked = true;
    return true;
}

bool LogDirectoryBlocker::unblock()
{
    if (!m_blocked)
        return true;
    // The plain file must go first, since rename() refuses to put a directory over one.
    if (::unlink(m_directory.constData()) != 0 || std::rename(m_aside.constData(), m_directory.constData()) != 0)
        return false;
    m_blocked = false;
    return true;
}
