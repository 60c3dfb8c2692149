#include "DescriptorWriter.h"

#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
constexpr qsizetype PipeSize = 1024 * 1024;
constexpr int MaxIov = 64;
} // namespace

DescriptorWriter::DescriptorWriter(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
}

DescriptorWriter::~DescriptorWriter()
{
    restore();
}

void DescriptorWriter::start()
{
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        m_isSocket = S_ISSOCK(st.st_mode);
        m_savedFlags = ::fcntl(m_fd, F_GETFL);
        if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
            ::fcntl(m_fd, F_SETFL, m_savedFlags | O_NONBLOCK);
        else
            m_savedFlags = -1;
        if (S_ISFIFO(st.st_mode))
            ::fcntl(m_fd, F_SETPIPE_SZ, int(PipeSize));
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &DescriptorWriter::onWritable);
}

void DescriptorWriter::restore()
{
    if (m_savedFlags >= 0) {
        ::fcntl(m_fd, F_SETFL, m_savedFlags);
        m_savedFlags = -1;
    }
}

void DescriptorWriter::write(const QByteArray &data)
{
    if (data.isEmpty() || m_failed)
        return;
    m_chunks.push_back(data);
    m_bytes += data.size();
    // Already waiting for the descriptor: the notifier writes it.
    if (m_notifier && m_notifier->isEnabled())
        return;
    flush();
}

void DescriptorWriter::onWritable()
{
    flush();
    if (!m_failed)
        Q_EMIT progress(m_bytes);
}

void DescriptorWriter::flush()
{
    while (m_bytes > 0) {
        iovec iov[MaxIov];
        int n = 0;
        for (auto it = m_chunks.begin(); it != m_chunks.end() && n < MaxIov; ++it, ++n) {
            const qsizetype skip = n == 0 ? m_headOffset : 0;
            iov[n].iov_base = const_cast<char *>(it->constData() + skip);
            iov[n].iov_len = size_t(it->size() - skip);
        }
        const ssize_t written = ::writev(m_fd, iov, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            const int err = errno;
            m_failed = true;
            m_chunks.clear();
            m_bytes = 0;
            m_headOffset = 0;
            if (m_notifier)
                m_notifier->setEnabled(false);
            // Raised from the loop, never from inside write().
            QMetaObject::invokeMethod(this, [this, err] { Q_EMIT failed(err); }, Qt::QueuedConnection);
            return;
        }
        m_bytes -= written;
        qsizetype left = written;
        while (left > 0) {
            const qsizetype inHead = m_chunks.front().size() - m_headOffset;
            if (left < inHead) {
                m_headOffset += left;
                break;
            }
            left -= inHead;
            m_chunks.pop_front();
            m_headOffset = 0;
        }
    }
    if (m_notifier)
        m_notifier->setEnabled(m_bytes > 0);
}

void DescriptorWriter::shutdownWrite()
{
    if (m_isSocket)
        ::shutdown(m_fd, SHUT_WR);
}
