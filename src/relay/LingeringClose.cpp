#include "LingeringClose.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

LingeringClose::LingeringClose(int fd, WriteQueue queue, bool shutdownAlready, QObject *parent)
    : QObject(parent), m_fd(fd), m_queue(std::move(queue)), m_readNotifier(fd, QSocketNotifier::Read),
      m_writeNotifier(fd, QSocketNotifier::Write)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &LingeringClose::finish);
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &LingeringClose::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &LingeringClose::onWritable);
    // Input is read (and dropped) from the start: a peer that keeps sending
    // must not fill its window and stop reading what is queued for it.
    m_readNotifier.setEnabled(true);
    if (m_queue.isEmpty()) {
        m_writeNotifier.setEnabled(false);
        if (!shutdownAlready)
            ::shutdown(m_fd, SHUT_WR);
        m_timer.start(LingerTimeout);
    } else {
        m_writeNotifier.setEnabled(true);
        m_timer.start(StallTimeout);
    }
}

LingeringClose::~LingeringClose()
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
}

void LingeringClose::onWritable()
{
    int err = 0;
    const qint64 before = m_queue.size();
    switch (m_queue.flush(m_fd, &err)) {
    case WriteQueue::Result::Drained:
        m_writeNotifier.setEnabled(false);
        shutdownWriteSide();
        break;
    case WriteQueue::Result::WouldBlock:
        if (m_queue.size() < before)
            m_timer.start(StallTimeout);
        break;
    case WriteQueue::Result::Failed:
        finish();
        break;
    }
}

void LingeringClose::shutdownWriteSide()
{
    ::shutdown(m_fd, SHUT_WR);
    if (m_peerEnded)
        finish();
    else
        m_timer.start(LingerTimeout);
}

void LingeringClose::onReadable()
{
    char scratch[64 * 1024];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(m_fd, scratch, sizeof scratch);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of stream or an error. If the queue is not through yet, the peer
        // only half-closed: keep sending to it, just stop watching for input.
        m_readNotifier.setEnabled(false);
        m_peerEnded = true;
        if (n < 0 || m_queue.isEmpty())
            finish();
        return;
    }
}

void LingeringClose::finish()
{
    m_timer.stop();
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    deleteLater();
}
