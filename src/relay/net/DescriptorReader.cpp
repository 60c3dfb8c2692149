#include "DescriptorReader.h"

#include <QMetaObject>

#include <cerrno>
#include <unistd.h>

DescriptorReader::DescriptorReader(int fd, QObject *parent) : QObject(parent), m_fd(fd), m_mode(fd)
{
}

DescriptorReader::~DescriptorReader()
{
    restore();
}

void DescriptorReader::start()
{
    // Fewer, larger reads from a pipe.
    const NonBlockingDescriptor::Outcome mode = m_mode.enable(ReadBlocks::BlockSize);
    if (mode.failed()) {
        const int err = mode.err;
        // Closed by whoever started us: no input at all.
        QMetaObject::invokeMethod(this, [this, err] { finish(err == EBADF ? 0 : err); }, Qt::QueuedConnection);
        return;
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
    m_mode.restore();
}

void DescriptorReader::onReadable()
{
    if (m_done || m_paused)
        return;
    QByteArray chunk;
    const qint64 n = m_blocks.read(m_fd, &chunk);
    if (n > 0) {
        Q_EMIT dataRead(chunk);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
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
