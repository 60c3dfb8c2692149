#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include "EntryHead.h"
#include "WakeWord.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

// The traffic log's writer: a thread of the log's own that writes the entries
// in the order they were handed over, so that the thread that relays the
// chunks does not copy each one into the page cache as well.
//
// An entry is a chunk between two fixed texts; the thread hands the entries
// that wait, up to maxBatch of them and BatchBytes (half the room) in all,
// to the entry writer at once, so that they go to the file in one gathered
// write; an entry larger than that goes on its own. Other steps (a job) run
// on their own, in their place in the order.
//
// Whatever is handed over counts its bytes as in flight until it is written;
// handing over waits while one more would put more than the limit in flight, so
// that what the peers were sent is never more than that ahead of the file (a
// chunk is sent first, then its entry is handed here). Held back once, the
// owner goes on when half the room is free again.
//
// Waking the thread costs a system call on each side, so an entry does not wake
// it at once while less than half the limit waits: push() then says that the
// owner is to kick() the thread soon (the log does within a millisecond). A job,
// a wait for room and drain() wake it at once. A thread that is busy finds what
// was handed over when it looks at the queue again, and one that has just
// written naps for the nap time before it sleeps: what is handed over while it
// naps is written when the nap ends, with no kick. While entries keep coming,
// the owner thus never needs a timer, whose wake-up would cost its event loop
// more at every wait than the entry itself (arming a timer is a trip to the
// hypervisor on a virtual machine), and the thread looks at most once a nap.
//
// One owner thread pushes, kicks and drains; the writing runs on the stage's
// thread. When the stage goes, everything handed to it has been written.
class LogStage {
public:
    struct Entry {
        EntryHead head;
        QByteArray data;
        QByteArrayView suffix;

        qint64 size() const { return head.size() + data.size() + suffix.size(); }
    };
    using EntryWriter = std::function<void(std::span<const Entry>)>;

    // Two chunks of the largest read (1 MiB): one being written, one waiting.
    static constexpr qint64 DefaultInFlightLimit = qint64(2) * 1024 * 1024;
    // What one write of several entries carries at most: half the room, so
    // that the other half can fill while it is written.
    static constexpr qint64 BatchBytes = DefaultInFlightLimit / 2;

    // How long the thread naps after a write unless told (the log's wake delay).
    static constexpr std::chrono::microseconds DefaultNap{1000};

    // writer runs on the stage's thread with up to maxBatch entries at a time.
    explicit LogStage(EntryWriter writer, int maxBatch, qint64 inFlightLimit = DefaultInFlightLimit,
                      std::chrono::microseconds nap = DefaultNap);
    ~LogStage();
    LogStage(const LogStage &) = delete;
    LogStage &operator=(const LogStage &) = delete;

    // Hands the entry over, after everything handed over before it; waits
    // first while more than the limit would be in flight (an entry larger than
    // the limit waits until nothing else is). True when the sleeping thread
    // was not woken for it: kick() soon.
    [[nodiscard]] bool push(Entry entry);
    // Runs job on the stage's thread after everything handed over before it,
    // counting bytes as in flight, and wakes the thread.
    void push(qint64 bytes, std::function<void()> job);
    // Wakes the thread if it sleeps while something waits.
    void kick();
    // Returns once everything handed over has been written.
    void drain();
    // Whether the caller is the stage's thread (a job or the writer running).
    bool onStageThread() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // How long the thread naps after a write; at least a microsecond.
    void setNap(std::chrono::microseconds nap);
    // What waits before a sleeping thread is woken without a kick.
    qint64 wakeAt() const { return m_limit / 2; }

private:
    struct Step {
        qint64 bytes = 0;
        Entry entry;
        // Set for a job; an entry otherwise.
        std::function<void()> job;
    };

    void enqueue(Step step, bool wakeNow, std::unique_lock<std::mutex> &lock);
    void waitForRoom(qint64 bytes, std::unique_lock<std::mutex> &lock);
    // The owner sleeps until it may hand over needs bytes (Everything: until
    // all that was handed over is written).
    void ownerWaits(qint64 needs, std::unique_lock<std::mutex> &lock);
    // The lock is held for these four.
    bool fits(qint64 bytes) const;
    // Room for bytes, for an owner that was held back.
    bool roomAgain(qint64 bytes) const;
    bool ownerMayGoOn() const;
    bool ownerToBeTold() const;
    // Wakes the thread if it sleeps; the lock is held, and wakeOne() follows
    // once it is let go when this returns true.
    bool wakeLocked();
    // Lets the lock go, sleeps on word until it changes, takes the lock again.
    static void sleepOn(WakeWord &word, std::unique_lock<std::mutex> &lock);
    // The same for at most the nap time.
    void napOn(WakeWord &word, std::unique_lock<std::mutex> &lock);
    void run();

    const EntryWriter m_writer;
    const int m_maxBatch;
    const qint64 m_limit;
    std::mutex m_mutex;
    // The thread sleeps on this for work, the owner on the other for room or
    // for the end of all.
    WakeWord m_work;
    WakeWord m_room;
    std::deque<Step> m_steps;
    qint64 m_inFlight = 0;
    // Bytes handed over while the thread slept, without waking it.
    qint64 m_unwoken = 0;
    // Steps are being written (they left m_steps but still count in flight).
    bool m_running = false;
    bool m_threadSleeps = false;
    // The thread naps (after a write): it looks at the queue when the nap ends.
    bool m_threadNaps = false;
    std::atomic<std::chrono::microseconds::rep> m_nap;
    bool m_ownerWaits = false;
    static constexpr qint64 Everything = -1;
    // What the waiting owner hands over next, or Everything while it drains.
    qint64 m_ownerNeeds = 0;
    bool m_stop = false;
    std::thread m_thread;
};
