#include "DescriptorWriter.h"

#include <QMetaObject>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr qsizetype PipeSize = 1024 * 1024;
} // namespace

DescriptorWriter::DescriptorWriter(int fd, QObject *parent) : QObject(parent), m_fd(fd), m_mode(fd)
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
    // A descriptor that cannot be looked at fails at the first write.
    m_mode.enable(PipeSize);
    if (m_mode.isSocket())
        m_queue.setTarget(WriteQueue::Target::Socket);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &DescriptorWriter::onWritable);
}

void DescriptorWriter::restore()
{
    m_mode.restore();
}

void DescriptorWriter::stop()
{
    m_failed = true;
    m_queue.clear();
    if (m_notifier)
        m_notifier->setEnabled(false);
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
    if (!m_failed)
        Q_EMIT progress(m_queue.size());
}

void DescriptorWriter::flush()
{
    const WriteQueue::Outcome outcome = m_queue.flush(m_fd);
    if (outcome.result == WriteQueue::Result::Failed) {
        const int err = outcome.err;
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
    if (m_mode.isSocket()) {
        ::shutdown(m_fd, SHUT_WR);
        return;
    }
    // A pipe, terminal or file has no half-close: the descriptor is let go
    // (its reader sees the end) and /dev/null takes its number, so that no
    // socket opened later can take it.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, m_fd);
    ::close(null);
}
