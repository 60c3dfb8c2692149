#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The traffic log's writer: a thread of the log's own that runs its writes one
// after the other, in the order they were handed over, so that the thread that
// relays the chunks does not copy each one into the page cache as well.
//
// A job counts its bytes as in flight from push() until it has run; push()
// waits while handing one more would put more than the limit in flight, so
// that what the peers were sent is never more than that ahead of the file
// (a chunk is sent first, then its entry is handed here). The hand-off is a
// mutex and a condition variable, and costs a system call only where a side
// sleeps: the thread is woken when it waits for work, the owner when it waits
// for room or in drain().
//
// One owner thread pushes and drains; the jobs run on the stage's thread. When
// the stage goes, every job handed to it has run.
class LogStage {
public:
    // Two chunks of the largest read (1 MiB): one being written, one waiting.
    static constexpr qint64 DefaultInFlightLimit = qint64(2) * 1024 * 1024;

    explicit LogStage(qint64 inFlightLimit = DefaultInFlightLimit);
    ~LogStage();
    LogStage(const LogStage &) = delete;
    LogStage &operator=(const LogStage &) = delete;

    // Runs job on the stage's thread after every job handed over before it.
    // Waits first while more than the limit would be in flight; a job larger
    // than the limit waits until nothing else is.
    void push(qint64 bytes, std::function<void()> job);
    // Returns once every job handed over has run.
    void drain();
    // Whether the caller is the stage's thread (a job running).
    bool onStageThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    qint64 inFlightLimit() const { return m_limit; }

private:
    struct Job {
        qint64 bytes = 0;
        std::function<void()> run;
    };

    void run();

    const qint64 m_limit;
    std::mutex m_mutex;
    // The thread waits here for work, the owner for room or for the end of all.
    std::condition_variable m_work;
    std::condition_variable m_room;
    std::deque<Job> m_jobs;
    qint64 m_inFlight = 0;
    // A job is running (it left m_jobs but still counts in flight).
    bool m_running = false;
    bool m_threadSleeps = false;
    bool m_ownerWaits = false;
    bool m_stop = false;
    std::thread m_thread;
};
