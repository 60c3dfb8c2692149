#pragma once

#include "WriteQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// The thread of one connection that copies its large writes into the kernel
// while the event loop goes on (the traffic log's write, the next read).
//
// One job at a time: start() hands it the queue and the descriptor, which are
// the job's until wait() has returned its outcome. The hand-off costs a system
// call only where one side sleeps: the thread is woken when it waits for a job
// (a futex), the owner only when it waits in wait() for one still running. A
// thread pool job with a future to wait for cost five or more futex calls per
// job instead.
class SendThread {
public:
    struct Outcome {
        WriteQueue::Result result = WriteQueue::Result::Drained;
        int err = 0;
    };
    // Called on the thread as each job ends, before wait() can return: the
    // owner is still there to be told.
    using Ended = std::function<void()>;

    explicit SendThread(Ended ended);
    // The owner has waited for the last job.
    ~SendThread();
    SendThread(const SendThread &) = delete;
    SendThread &operator=(const SendThread &) = delete;

    void start(WriteQueue *queue, int fd);
    // Waits for the job started last (at once if it has ended).
    Outcome wait();

private:
    void run();

    Ended m_ended;
    // Jobs started (the owner's count) and ended (the thread's); a futex word
    // each, which the side that sleeps waits on.
    std::atomic<std::uint32_t> m_startedJobs{0};
    std::atomic<std::uint32_t> m_endedJobs{0};
    std::atomic<bool> m_threadSleeps{false};
    std::atomic<bool> m_ownerWaits{false};
    std::atomic<bool> m_stop{false};
    // The job's, handed over by the counts.
    WriteQueue *m_queue = nullptr;
    int m_fd = -1;
    Outcome m_outcome;
    std::thread m_thread;
};
