#pragma once

#include "WriteQueue.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Hands one large write at a time to a thread of its own. Copying a megabyte
// into the kernel is the biggest single cost of relaying it; on the worker it
// overlaps with what the event loop does next (the traffic log's file write,
// the next read), instead of running in line with them.
//
// While a job runs, the queue and the descriptor belong to the worker: the
// owner touches neither until wait() has returned.
class SendWorker {
public:
    SendWorker() = default;
    SendWorker(const SendWorker &) = delete;
    SendWorker &operator=(const SendWorker &) = delete;
    ~SendWorker();

    // Writes what `queue` holds to `fd` as far as the socket takes it. `done`
    // runs on the worker once the job has ended, before wait() can return.
    void start(WriteQueue &queue, int fd, std::function<void()> done);
    bool busy() const { return m_busy; }
    // Blocks until the job has ended (at once if there is none) and gives
    // its result; on Failed, *err holds errno.
    WriteQueue::Result wait(int *err = nullptr);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::thread m_thread;
    WriteQueue *m_queue = nullptr;
    int m_fd = -1;
    std::function<void()> m_done;
    bool m_hasJob = false;
    bool m_jobEnded = false;
    bool m_stop = false;
    WriteQueue::Result m_result = WriteQueue::Result::Drained;
    int m_err = 0;
    // The owner's view: a job was started and not yet waited for.
    bool m_busy = false;
};
