#include "LogStage.h"

#include <utility>
#include <vector>

#include <pthread.h>

LogStage::LogStage(EntryWriter writer, int maxBatch, qint64 inFlightLimit)
    : m_writer(std::move(writer)), m_maxBatch(qMax(1, maxBatch)), m_limit(inFlightLimit),
      m_thread([this] { run(); })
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
    // The thread writes what is still queued before it returns.
    m_thread.join();
}

bool LogStage::push(Entry entry)
{
    const qint64 bytes = entry.size();
    std::unique_lock lock(m_mutex);
    waitForRoom(bytes, lock);
    const bool sleeps = m_threadSleeps;
    m_unwoken += bytes;
    const bool wakeNow = m_unwoken >= wakeAt();
    enqueue(Step{bytes, std::move(entry), {}}, wakeNow, lock);
    return sleeps && !wakeNow;
}

void LogStage::push(qint64 bytes, std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    waitForRoom(bytes, lock);
    enqueue(Step{bytes, {}, std::move(job)}, true, lock);
}

void LogStage::enqueue(Step step, bool wakeNow, std::unique_lock<std::mutex> &lock)
{
    m_inFlight += step.bytes;
    m_steps.push_back(std::move(step));
    // Only a sleeping thread is told; a busy one finds the step when it looks
    // at the queue again.
    const bool wake = wakeNow && wakeLocked();
    lock.unlock();
    if (wake)
        m_work.notify_one();
}

bool LogStage::wakeLocked()
{
    m_unwoken = 0;
    return std::exchange(m_threadSleeps, false);
}

void LogStage::waitForRoom(qint64 bytes, std::unique_lock<std::mutex> &lock)
{
    while (m_inFlight > 0 && m_inFlight + bytes > m_limit) {
        // What fills the room may still wait for a kick.
        if (wakeLocked()) {
            lock.unlock();
            m_work.notify_one();
            lock.lock();
            continue;
        }
        m_ownerWaits = true;
        m_room.wait(lock);
    }
    m_ownerWaits = false;
}

void LogStage::kick()
{
    std::unique_lock lock(m_mutex);
    const bool wake = !m_steps.empty() && wakeLocked();
    lock.unlock();
    if (wake)
        m_work.notify_one();
}

void LogStage::drain()
{
    std::unique_lock lock(m_mutex);
    while (m_running || !m_steps.empty()) {
        if (wakeLocked()) {
            lock.unlock();
            m_work.notify_one();
            lock.lock();
            continue;
        }
        m_ownerWaits = true;
        m_room.wait(lock);
    }
    m_ownerWaits = false;
}

void LogStage::run()
{
    std::vector<Entry> batch;
    batch.reserve(std::size_t(m_maxBatch));
    std::unique_lock lock(m_mutex);
    for (;;) {
        // An unwoken step waits for a kick, a push past wakeAt, room or the end.
        while (m_steps.empty() || (m_threadSleeps && !m_stop)) {
            if (m_steps.empty() && m_stop)
                return;
            if (m_steps.empty())
                m_unwoken = 0;
            m_threadSleeps = true;
            m_work.wait(lock);
            if (m_stop)
                m_threadSleeps = false;
        }
        qint64 bytes = 0;
        std::function<void()> job;
        if (m_steps.front().job) {
            job = std::move(m_steps.front().job);
            bytes = m_steps.front().bytes;
            m_steps.pop_front();
        } else {
            while (!m_steps.empty() && !m_steps.front().job && int(batch.size()) < m_maxBatch
                   && (batch.empty() || bytes + m_steps.front().bytes <= BatchBytes)) {
                bytes += m_steps.front().bytes;
                batch.push_back(std::move(m_steps.front().entry));
                m_steps.pop_front();
            }
        }
        m_running = true;
        lock.unlock();
        if (job)
            job();
        else
            m_writer(batch);
        // The steps' references (the chunks' bytes) go before the room is told.
        job = nullptr;
        batch.clear();
        lock.lock();
        m_running = false;
        m_inFlight -= bytes;
        if (m_ownerWaits) {
            // Told with the lock given up, so that the owner does not wake
            // into a lock that is still held.
            lock.unlock();
            m_room.notify_one();
            lock.lock();
        }
    }
}
