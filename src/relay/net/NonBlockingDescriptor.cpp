#include "NonBlockingDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

NonBlockingDescriptor::Outcome NonBlockingDescriptor::enable(qsizetype pipeSize)
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return {errno};
    m_isSocket = S_ISSOCK(st.st_mode);
    if (S_ISREG(st.st_mode))
        return {};
    m_savedFlags = ::fcntl(m_fd, F_GETFL);
    if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
        ::fcntl(m_fd, F_SETFL, m_savedFlags | O_NONBLOCK);
    else
        m_savedFlags = -1;
    // Refused above the system's limit, which is fine.
    if (S_ISFIFO(st.st_mode))
        ::fcntl(m_fd, F_SETPIPE_SZ, int(pipeSize));
    return {};
}

void NonBlockingDescriptor::restore()
{
    if (m_savedFlags >= 0) {
        ::fcntl(m_fd, F_SETFL, m_savedFlags);
        m_savedFlags = -1;
    }
}
