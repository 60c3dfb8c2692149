#include "DescriptorReader.h"

#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DescriptorReader::DescriptorReader(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
}

DescriptorReader::~DescriptorReader()
{
    restore();
}

void DescriptorReader::start()
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        // Closed by whoever started us: no input at all.
        const int err = errno;
        QMetaObject::invokeMethod(this, [this, err] { finish(err == EBADF ? 0 : err); }, Qt::QueuedConnection);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        m_savedFlags = ::fcntl(m_fd, F_GETFL);
        if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
            ::fcntl(m_fd, F_SETFL, m_savedFlags | O_NONBLOCK);
        else
            m_savedFlags = -1;
        // Fewer, larger reads from a pipe; refused above the system's limit, which is fine.
        if (S_ISFIFO(st.st_mode))
            ::fcntl(m_fd, F_SETPIPE_SZ, int(ReadChunk));
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DescriptorReader::onReadable);
    m_notifier->setEnabled(!m_paused);
}

void DescriptorReader::setPaused(bool paused)
{
    m_paused = paused;
    if (m_notifier)
        m_notifier->setEnabled(!paused && !m_done);
}

void DescriptorReader::stop()
{
    m_done = true;
    if (m_notifier) {
        m_notifier->setEnabled(false);
        // Stopping may happen inside its own signal: deleted from the loop.
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
}

void DescriptorReader::restore()
{
    if (m_savedFlags >= 0) {
        ::fcntl(m_fd, F_SETFL, m_savedFlags);
        m_savedFlags = -1;
    }
}

void DescriptorReader::onReadable()
{
    if (m_done || m_paused)
        return;
    QByteArray block(ReadChunk, Qt::Uninitialized);
    const ssize_t n = ::read(m_fd, block.data(), size_t(block.size()));
    if (n > 0) {
        block.truncate(n);
        // A short read would otherwise keep a whole block alive in the queue it goes to.
        if (n < ReadChunk / 2)
            block.squeeze();
        Q_EMIT dataRead(block);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    finish(n == 0 ? 0 : errno);
}

void DescriptorReader::finish(int error)
{
    if (m_done)
        return;
    stop();
    Q_EMIT ended(error);
}
