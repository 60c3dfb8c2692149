#include "LingeringClose.h"

#include "TcpControl.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The peer has reset the connection. Its kernel then drops what was still
// unacknowledged, so a queue that looks empty says nothing of delivery.
bool resetByPeer(int fd)
{
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

} // namespace

LingeringClose::LingeringClose(int fd, WriteQueue queue, bool shutdownAlready, const TimeLimits &limits,
                               ClosingBudget *budget, QObject *parent)
    : QObject(parent), m_fd(fd), m_limits(limits), m_budget(budget), m_queue(std::move(queue)), m_readNotifier(fd, QSocketNotifier::Read),
      m_writeNotifier(fd, QSocketNotifier::Write), m_writeShut(shutdownAlready)
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_lingerTimer.setSingleShot(true);
    m_lingerTimer.setInterval(m_limits.lingerCheck);
    connect(&m_lingerTimer, &QTimer::timeout, this, &LingeringClose::onLingerCheck);
    m_progressTimer.setInterval(m_limits.progressCheck);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] {
        if (m_budget)
            m_budget->look(this);
    });
    m_progressTimer.start();
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &LingeringClose::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &LingeringClose::onWritable);
    // A member only while it holds a connection: end() lets it leave.
    if (m_budget && m_fd >= 0)
        m_budget->join(this);
    QTimer::singleShot(0, this, &LingeringClose::begin);
}

LingeringClose::~LingeringClose()
{
    if (m_fd >= 0)
        end(heldBytes() > 0 ? Ending::Abort : Ending::Graceful);
}

qint64 LingeringClose::heldBytes() const
{
    return m_queue.size() + TcpControl::unacknowledgedBytes(m_fd);
}

qint64 LingeringClose::acknowledgedBytes() const
{
    return TcpControl::acknowledgedBytes(m_fd);
}

void LingeringClose::giveUp()
{
    finish(Ending::Abort);
}

void LingeringClose::begin()
{
    if (m_budget)
        m_budget->keepWithinBudget();
    if (m_fd < 0)
        return;
    // Input is read (and dropped) from the start: a peer that keeps sending
    // must not fill its window and stop reading what is queued for it.
    m_readNotifier.setEnabled(true);
    if (m_queue.isEmpty())
        shutdownWriteSide();
    else
        m_writeNotifier.setEnabled(true);
}

void LingeringClose::onWritable()
{
    switch (m_queue.flush(m_fd).result) {
    case WriteQueue::Result::Drained:
        m_writeNotifier.setEnabled(false);
        shutdownWriteSide();
        break;
    case WriteQueue::Result::WouldBlock:
        // A peer that reads slowly is waited for: the kernel tells if it is gone.
        break;
    case WriteQueue::Result::Failed:
        finish(Ending::Abort);
        break;
    }
}

void LingeringClose::shutdownWriteSide()
{
    if (!m_writeShut)
        ::shutdown(m_fd, SHUT_WR);
    m_writeShut = true;
    m_lingerTimer.start();
}

void LingeringClose::onLingerCheck()
{
    // A reset after the peer's end of stream is seen by no read: the peer is
    // gone, and what the kernel still counts as unacknowledged never arrives.
    if (resetByPeer(m_fd)) {
        finish(Ending::Abort);
        return;
    }
    // The peer is still taking (or acknowledging) what the kernel holds for it.
    if (TcpControl::unacknowledgedBytes(m_fd) > 0) {
        m_lingerTimer.start();
        return;
    }
    // Everything was delivered; the peer's own close need not be waited for.
    finish(Ending::Graceful);
}

void LingeringClose::onReadable()
{
    char scratch[DiscardBlock];
    for (int i = 0; i < ReadsPerWakeUp; ++i) {
        const ssize_t n = ::read(m_fd, scratch, sizeof scratch);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            // Reset or timed out: nothing more can reach the peer.
            finish(Ending::Abort);
            return;
        }
        // End of stream. If the queue is not through yet, the peer only
        // half-closed: keep sending to it, just stop watching for input.
        m_readNotifier.setEnabled(false);
        if (m_writeShut && TcpControl::unacknowledgedBytes(m_fd) == 0)
            finish(resetByPeer(m_fd) ? Ending::Abort : Ending::Graceful);
        return;
    }
}

void LingeringClose::finish(Ending how)
{
    end(how);
    deleteLater();
}

void LingeringClose::end(Ending how)
{
    m_lingerTimer.stop();
    m_progressTimer.stop();
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    if (m_fd >= 0) {
        if (how == Ending::Abort)
            TcpControl::resetAndClose(m_fd);
        else
            ::close(m_fd);
        m_fd = -1;
        if (m_budget)
            m_budget->leave(this, how == Ending::Graceful);
    }
    m_queue.clear();
}
