#include "LogStage.h"

#include <utility>

LogStage::LogStage(qint64 inFlightLimit) : m_limit(inFlightLimit), m_thread([this] { run(); }) {}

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

bool LogStage::urgent() const
{
    return m_stop || m_ownerWaits || m_inFlight * 4 >= m_limit * 3;
}

bool LogStage::wakeIf(bool told)
{
    if (m_threadWaits == Waiting::No || !(told || m_threadWaits == Waiting::Sleeping))
        return false;
    m_threadWaits = Waiting::No;
    return true;
}

void LogStage::push(qint64 bytes, std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    while (m_inFlight > 0 && m_inFlight + bytes > m_limit) {
        m_ownerWaits = true;
        // A lingering thread is told to go on at once, not when its time is up.
        const bool wake = wakeIf(true);
        if (wake)
            m_work.notify_one();
        m_room.wait(lock);
    }
    m_ownerWaits = false;
    m_jobs.push_back(Job{bytes, std::move(job)});
    m_inFlight += bytes;
    const bool wake = wakeIf(urgent());
    lock.unlock();
    if (wake)
        m_work.notify_one();
}

void LogStage::drain()
{
    std::unique_lock lock(m_mutex);
    while (m_running || !m_jobs.empty()) {
        m_ownerWaits = true;
        const bool wake = wakeIf(true);
        if (wake)
            m_work.notify_one();
        m_room.wait(lock);
    }
    m_ownerWaits = false;
}

void LogStage::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stop)
                return;
            // Nothing came while lingering: sleep until the next job.
            m_threadWaits = Waiting::Sleeping;
            m_work.wait(lock, [this] { return m_threadWaits == Waiting::No || m_stop; });
            m_threadWaits = Waiting::No;
            continue;
        }
        while (!m_jobs.empty()) {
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
        if (m_stop)
            return;
        // Linger: jobs handed over meanwhile wait for the time to be up,
        // unless they grow urgent.
        m_threadWaits = Waiting::Lingering;
        m_work.wait_for(lock, MaxLag, [this] { return m_threadWaits == Waiting::No || m_stop; });
        m_threadWaits = Waiting::No;
    }
}
