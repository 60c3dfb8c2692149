#pragma once

#include <QtGlobal>

// The bytes the process holds for its peers while their tunnels are open,
// within one total. Every queue of every tunnel (one per direction: what waits
// for the proxy, what waits for the client) has a floor that is always its
// own, and may borrow beyond it from one pool that all share, up to a cap:
//
//   total = 2 × floor × tunnels + pool
//
// A queue's reader reads on while one more read (at most readSize bytes)
// still fits what the queue may hold: its floor, or floor plus what it can
// borrow. Its charge counts that read ahead, so that the total holds even
// for the read that fills a queue. Once paused, it reads again when its queue
// has drained to a quarter of where it stopped (of the cap less one read, at
// most) and the next read fits.
//
// Fair by construction: the floor is more than one read, so a queue whose
// peer takes its bytes always gets to read on, however many queues of
// tunnels whose peers do not read hold the whole pool. A queue that gives
// bytes back gives the pool back with them.
//
// One object for the process, made by main and handed to every tunnel;
// single-threaded (the event loop's).
class MemoryBudget {
public:
    struct Limits {
        // Each queue's own, always: more than one read.
        qint64 floor = 0;
        // Most one queue may hold, borrowed bytes included.
        qint64 cap = 0;
        // Most bytes one read may add to a queue.
        qint64 readSize = 0;
        // Shared by all the queues, beyond their floors.
        qint64 pool = 0;
    };

    // One read block a queue; a quarter of one more beyond it before pausing.
    static constexpr qint64 ReadSize = 1024 * 1024;
    static constexpr qint64 Floor = ReadSize + ReadSize / 4;
    // One queue alone reads until 4 MiB wait, as a single tunnel always has.
    static constexpr qint64 Cap = 4 * 1024 * 1024 + ReadSize;
    static constexpr qint64 Pool = 16 * 1024 * 1024;

    static Limits standard() { return {Floor, Cap, ReadSize, Pool}; }

    explicit MemoryBudget(const Limits &limits = standard());
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    const Limits &limits() const { return m_limits; }
    // What this many tunnels (two queues each) may hold at most, all together.
    qint64 totalFor(int tunnels) const { return 2 * m_limits.floor * tunnels + m_limits.pool; }
    // Pool bytes charged to queues now.
    qint64 poolInUse() const { return m_poolInUse; }

    // One queue's part of the budget. Without a budget it has only a floor
    // of its own, as large as the cap (a tunnel that is alone).
    class Queue {
    public:
        explicit Queue(MemoryBudget *budget = nullptr);
        ~Queue();
        Queue(const Queue &) = delete;
        Queue &operator=(const Queue &) = delete;

        // The queue holds this many bytes now; true while its reader may read.
        bool update(qint64 queued);
        bool mayRead() const { return m_reading; }
        // What the queue is charged: its bytes, and one read ahead while reading.
        qint64 charge() const { return m_reading ? m_queued + limits().readSize : m_queued; }

    private:
        const Limits &limits() const;
        bool fits(qint64 charge) const;
        qint64 poolPart(qint64 charge) const;
        void setCharge(qint64 charge);

        MemoryBudget *m_budget;
        Limits m_alone;
        qint64 m_queued = 0;
        qint64 m_resumeAt = 0;
        qint64 m_poolPart = 0;
        bool m_reading = true;
    };

private:
    Limits m_limits;
    qint64 m_poolInUse = 0;
};
