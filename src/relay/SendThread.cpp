#include "SendThread.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Sleeps while word holds value (returns at once if it does not any more).
void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t value)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

SendThread::SendThread(Ended ended) : m_ended(std::move(ended)), m_thread([this] { run(); }) {}

SendThread::~SendThread()
{
    // The count changes too, so a thread about to sleep on it does not.
    m_stop.store(true);
    m_startedJobs.fetch_add(1);
    futexWake(m_startedJobs);
    m_thread.join();
}

void SendThread::start(WriteQueue *queue, int fd)
{
    m_queue = queue;
    m_fd = fd;
    // Sequentially consistent with the thread's "I sleep" and its second look
    // at the count: either it sees the new job, or this sees it sleeping.
    m_startedJobs.fetch_add(1);
    if (m_threadSleeps.load())
        futexWake(m_startedJobs);
}

SendThread::Outcome SendThread::wait()
{
    const std::uint32_t job = m_startedJobs.load(std::memory_order_relaxed);
    for (std::uint32_t ended = m_endedJobs.load(); ended != job; ended = m_endedJobs.load()) {
        m_ownerWaits.store(true);
        ended = m_endedJobs.load();
        if (ended != job)
            futexWait(m_endedJobs, ended);
        m_ownerWaits.store(false);
    }
    return m_outcome;
}

void SendThread::run()
{
    std::uint32_t handled = 0;
    for (;;) {
        for (std::uint32_t started = m_startedJobs.load(); started == handled; started = m_startedJobs.load()) {
            m_threadSleeps.store(true);
            if (m_startedJobs.load() == handled)
                futexWait(m_startedJobs, handled);
            m_threadSleeps.store(false);
        }
        if (m_stop.load())
            return;
        ++handled;
        Outcome outcome;
        outcome.result = m_queue->flush(m_fd, &outcome.err);
        m_outcome = outcome;
        m_ended();
        m_endedJobs.store(handled);
        if (m_ownerWaits.load())
            futexWake(m_endedJobs);
    }
}
