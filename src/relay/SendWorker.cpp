/*
 * Runs one flush() at a time on a thread that the first start() creates and later jobs reuse. The
 * owner fills in the job under the mutex and wakes run(), which flushes, stores the result and
 * signals wait(). A start() needs its wait() before the next one, because there is a single slot
 * for job and result.
 */
#include "SendWorker.h"

#include <csignal>
#include <pthread.h>

SendWorker::~SendWorker()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SendWorker::start(WriteQueue &queue, int fd, std::function<void()> done)
{
    if (!m_thread.joinable()) {
        // Signals stay with the threads that expect them: the worker takes none.
        sigset_t all, old;
        // The new thread inherits this mask, so the caller's own is restored only after the
        // creation.
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        m_thread = std::thread(&SendWorker::run, this);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    {
        std::lock_guard lock(m_mutex);
        m_queue = &queue;
        m_fd = fd;
        m_done = std::move(done);
        m_hasJob = true;
        m_jobEnded = false;
    }
    m_busy = true;
    m_wake.notify_one();
}

WriteQueue::Result SendWorker::wait(int *err)
{
    if (!m_busy)
        return WriteQueue::Result::Drained;
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_jobEnded; });
    m_busy = false;
    m_queue = nullptr;
    m_done = nullptr;
    if (m_result == WriteQueue::Result::Failed && err)
        *err = m_err;
    return m_result;
}

void SendWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_hasJob || m_stop; });
        // Stop wins over a job not yet taken, which is then never written.
        if (m_stop)
            return;
        m_hasJob = false;
        WriteQueue *queue = m_queue;
        const int fd = m_fd;
        lock.unlock();
        int err = 0;
        const WriteQueue::Result result = queue->flush(fd, &err);
        lock.lock();
        m_result = result;
        m_err = err;
        // The mutex stays held until the callback is over, so the callback must not call start()
        // or wait().
        m_jobEnded = true;
        // Under the lock: once wait() returns, the owner may be destroyed, and
        // `done` must be over by then.
        if (m_done)
            m_done();
        m_ended.notify_one();
    }
}
