#include "LogStage.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <pthread.h>

LogStage::LogStage(EntryWriter writer, int maxBatch, qint64 inFlightLimit, std::chrono::microseconds nap)
    : m_writer(std::move(writer)), m_maxBatch(qMax(1, maxBatch)), m_limit(inFlightLimit),
      m_nap(std::max<std::chrono::microseconds::rep>(1, nap.count())), m_thread([this] { run(); })
{
    // Named, so that a profile or top -H tells its time from the event loop's.
    ::pthread_setname_np(m_thread.native_handle(), "log writer");
}

LogStage::~LogStage()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_work.bump();
    }
    m_work.wakeOne();
    // The thread writes what is still queued before it returns.
    m_thread.join();
}

void LogStage::setNap(std::chrono::microseconds nap)
{
    m_nap.store(std::max<std::chrono::microseconds::rep>(1, nap.count()), std::memory_order_relaxed);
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
        m_work.wakeOne();
}

bool LogStage::wakeLocked()
{
    m_unwoken = 0;
    if (!std::exchange(m_threadSleeps, false) && !std::exchange(m_threadNaps, false))
        return false;
    m_work.bump();
    return true;
}

void LogStage::sleepOn(WakeWord &word, std::unique_lock<std::mutex> &lock)
{
    const std::uint32_t seen = word.value();
    lock.unlock();
    word.waitWhile(seen);
    lock.lock();
}

void LogStage::napOn(WakeWord &word, std::unique_lock<std::mutex> &lock)
{
    const std::uint32_t seen = word.value();
    lock.unlock();
    word.waitWhile(seen, std::chrono::microseconds(m_nap.load(std::memory_order_relaxed)));
    lock.lock();
}

bool LogStage::fits(qint64 bytes) const
{
    return m_inFlight == 0 || m_inFlight + bytes <= m_limit;
}

bool LogStage::roomAgain(qint64 bytes) const
{
    return m_inFlight == 0 || (fits(bytes) && m_inFlight <= m_limit / 2);
}

bool LogStage::ownerMayGoOn() const
{
    return m_ownerNeeds == Everything ? m_steps.empty() && !m_running : roomAgain(m_ownerNeeds);
}

bool LogStage::ownerToBeTold() const
{
    return m_ownerWaits && ownerMayGoOn();
}

void LogStage::waitForRoom(qint64 bytes, std::unique_lock<std::mutex> &lock)
{
    // Once held back, the owner goes on only when half the room is free again
    // (all of it for an entry that large): it is held back, and woken, once
    // every few chunks instead of for each one.
    if (!fits(bytes))
        ownerWaits(bytes, lock);
}

void LogStage::ownerWaits(qint64 needs, std::unique_lock<std::mutex> &lock)
{
    m_ownerNeeds = needs;
    while (!ownerMayGoOn()) {
        // What the owner waits for may still wait for a kick.
        if (wakeLocked()) {
            lock.unlock();
            m_work.wakeOne();
            lock.lock();
            continue;
        }
        m_ownerWaits = true;
        sleepOn(m_room, lock);
    }
    m_ownerWaits = false;
}

void LogStage::kick()
{
    std::unique_lock lock(m_mutex);
    const bool wake = !m_steps.empty() && wakeLocked();
    lock.unlock();
    if (wake)
        m_work.wakeOne();
}

void LogStage::drain()
{
    std::unique_lock lock(m_mutex);
    ownerWaits(Everything, lock);
}

void LogStage::run()
{
    std::vector<Entry> batch;
    batch.reserve(std::size_t(m_maxBatch));
    std::unique_lock lock(m_mutex);
    // Whether the thread has written since it last slept or napped.
    bool wrote = false;
    for (;;) {
        // After a write, the thread naps: whatever comes meanwhile is written
        // when the nap ends (or at once, if it is woken). A nap with nothing to
        // show, or a sleep from the start, lasts until a kick, a push past
        // wakeAt, a wait for room or the end.
        while (m_steps.empty() || (m_threadSleeps && !m_stop)) {
            if (m_steps.empty() && m_stop)
                return;
            if (m_steps.empty())
                m_unwoken = 0;
            if (std::exchange(wrote, false) && !m_stop) {
                m_threadNaps = true;
                napOn(m_work, lock);
                m_threadNaps = false;
                continue;
            }
            m_threadSleeps = true;
            sleepOn(m_work, lock);
            if (m_stop)
                m_threadSleeps = false;
        }
        wrote = true;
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
        if (ownerToBeTold()) {
            // Told with the lock given up, so that the owner does not wake
            // into a lock that is still held.
            m_ownerWaits = false;
            m_room.bump();
            lock.unlock();
            m_room.wakeOne();
            lock.lock();
        }
    }
}
