/*
 * Queues bytes for a descriptor and sends them as it takes them. write() tries at once; what is
 * left waits for the write notifier, which calls flush() again until the queue is empty. The first
 * failure ends all writing.
 */
#include "DescriptorWriter.h"

#include <QMetaObject>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qsizetype PipeSize = 1024 * 1024;
} // namespace

DescriptorWriter::DescriptorWriter(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    // Until start() has seen a socket: a file, pipe or terminal takes no sendmsg().
    m_queue.setTarget(WriteQueue::Target::AnyDescriptor);
}

DescriptorWriter::~DescriptorWriter()
{
    restore();
}

void DescriptorWriter::start()
{
    struct stat st {};
    const bool known = ::fstat(m_fd, &st) == 0;
    m_isSocket = known && S_ISSOCK(st.st_mode);
    if (m_isSocket)
        m_queue.setTarget(WriteQueue::Target::Socket);
    if (known && !S_ISREG(st.st_mode)) {
        // Stays -1 unless this object itself set O_NONBLOCK, so restore() leaves a descriptor that
        // was already non-blocking alone.
        m_savedFlags = ::fcntl(m_fd, F_GETFL);
        if (m_savedFlags >= 0 && !(m_savedFlags & O_NONBLOCK))
            ::fcntl(m_fd, F_SETFL, m_savedFlags | O_NONBLOCK);
        else
            m_savedFlags = -1;
        if (S_ISFIFO(st.st_mode))
            ::fcntl(m_fd, F_SETPIPE_SZ, int(PipeSize));
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    // A writable descriptor would fire constantly with nothing queued; flush() enables this only
    // while bytes remain.
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &DescriptorWriter::onWritable);
}

// The flags belong to the open file description, which other processes may share, so O_NONBLOCK
// would outlast this object. A second call does nothing.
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
    m_queue.append(data);
    // Already waiting for the descriptor: the notifier writes it.
    if (m_notifier && m_notifier->isEnabled())
        return;
    flush();
}

void DescriptorWriter::onWritable()
{
    flush();
    // Tells how many bytes still wait; data that write() sends directly raises no progress.
    if (!m_failed)
        Q_EMIT progress(m_queue.size());
}

void DescriptorWriter::flush()
{
    int err = 0;
    if (m_queue.flush(m_fd, &err) == WriteQueue::Result::Failed) {
        m_failed = true;
        m_queue.clear();
        if (m_notifier)
            m_notifier->setEnabled(false);
        // Raised from the loop, never from inside write().
        QMetaObject::invokeMethod(this, [this, err] { Q_EMIT failed(err); }, Qt::QueuedConnection);
        return;
    }
    if (m_notifier)
        m_notifier->setEnabled(!m_queue.isEmpty());
}

void DescriptorWriter::shutdownWrite()
{
    // Does not wait for m_queue: the socket takes no more bytes after this.
    if (m_isSocket)
        ::shutdown(m_fd, SHUT_WR);
}
