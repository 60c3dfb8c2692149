#include "LogStage.h"

#include <utility>

#include <pthread.h>

LogStage::LogStage(qint64 inFlightLimit) : m_limit(inFlightLimit), m_thread([this] { run(); })
{
    // Named, so that a profile or top -H tells its time from the event loop's.
    ::pthread_setname_np(m_thread.native_handle(), "log writer");
}

LogStage::~LogStage()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    // The thread runs what is still queued before it returns.
    m_thread.join();
}

void LogStage::push(qint64 bytes, std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    while (m_inFlight > 0 && m_inFlight + bytes > m_limit) {
        m_ownerWaits = true;
        m_room.wait(lock);
    }
    m_ownerWaits = false;
    m_jobs.push_back(Job{bytes, std::move(job)});
    m_inFlight += bytes;
    // Only a sleeping thread is told; a busy one finds the job when it looks
    // at the queue again.
    const bool wake = std::exchange(m_threadSleeps, false);
    lock.unlock();
    if (wake)
        m_work.notify_one();
}

void LogStage::drain()
{
    std::unique_lock lock(m_mutex);
    while (m_running || !m_jobs.empty()) {
        m_ownerWaits = true;
        m_room.wait(lock);
    }
    m_ownerWaits = false;
}

void LogStage::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_jobs.empty()) {
            if (m_stop)
                return;
            m_threadSleeps = true;
            m_work.wait(lock);
            m_threadSleeps = false;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_running = true;
        lock.unlock();
        job.run();
        // The job's references (a chunk's bytes) go before the room is told.
        job.run = nullptr;
        lock.lock();
        m_running = false;
        m_inFlight -= job.bytes;
        if (m_ownerWaits)
            m_room.notify_one();
    }
}
