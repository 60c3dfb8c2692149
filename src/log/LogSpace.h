#pragma once

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The disk around the write position of an open log file, looked after by a
// thread of its own so that the event loop only ever appends.
//
// - An earlier run's file is emptied behind the writer instead of in one cut:
//   cutting a file of gigabytes takes seconds (its blocks and cached pages are
//   freed), and the run's first entry, and with it the proxy's CONNECT
//   request, would wait for all of it. The writer begins at offset 0 at once,
//   overwriting the old bytes; the thread cuts the rest from the end in small
//   steps, never below what the writer has written, and a write waits for at
//   most one step. The file keeps its inode and the run's lock, so a tail -f,
//   a symbolic link to it and a log in a directory the user cannot write all
//   go on working. Until the cut has reached the writer, old bytes are still
//   there past the log.
// - Blocks are reserved ahead of the write position (fallocate, keeping the
//   size), so that each append does not allocate them a few at a time. A file
//   system that refuses (tmpfs without room, a full disk, one without
//   fallocate) is simply not asked again: it is not a write failure.
// - Pages behind the write position of a long log are handed to writeback
//   early and dropped once they are clean, so that a long run does not fill
//   the page cache with a log nobody reads back and pay for reclaiming pages
//   at every append (without it a 4 GiB run went at half the rate of a 1 GiB one).
//
// The care runs at a lower priority than the relay (CareNiceness), once the
// cut is over.
//
// When the object goes (the log is closed or begun anew), the thread stops and
// the file is left holding exactly what was written: what is left of the old
// tail and the reserved blocks are given back.
//
// written() is told by the one writer thread; everything else runs on the
// object's own thread.
class LogSpace {
public:
    // Blocks reserved ahead of the write position, in steps of this size,
    // once the log has passed one writeback window.
    static constexpr qint64 ReserveStep = qint64(64) * 1024 * 1024;
    // Writeback is started for every window of this size behind the position,
    // once the log has passed writebackFrom(): a shorter log stays in the page
    // cache at no cost, and starting its writeback early only costs the relay
    // CPU time (measured: care from 512 MiB on cost a 1 GiB log 0.1 s of CPU
    // per GiB; without care, 4 GiB went at half the rate of 1 GiB, since the
    // kernel's own writeback started too late to keep up).
    static constexpr qint64 WritebackWindow = qint64(8) * 1024 * 1024;
    // The care begins at a twelfth of the machine's memory, before the
    // kernel's own writeback would begin (a tenth of what can be cached, by
    // default), and at 2 GiB at the latest (measured on 23 GiB, 4 GiB logged
    // against 1 GiB: from 1 GiB 0.92 of the rate uploading, from 2 GiB 1.00,
    // without care 0.99; every care costs relay CPU time).
    static constexpr int MemoryShare = 12;
    static constexpr qint64 MaxWritebackFrom = qint64(2) * 1024 * 1024 * 1024;
    static qint64 writebackFrom();
    // Pages at least this far behind the position are dropped once clean.
    static constexpr qint64 DropLag = qint64(32) * 1024 * 1024;
    // The old tail is cut away this much at a time: each step frees its blocks
    // and pages, a few milliseconds at most, and a write may wait for one step.
    static constexpr qint64 CutStep = qint64(8) * 1024 * 1024;
    // How much nicer the thread is than the program while it tends the file
    // (measured with the relay on two processors, 4 GiB logged: the rate went
    // from 0.92 to 1.01 of the 1 GiB rate, where 19 gave 0.95).
    static constexpr int CareNiceness = 10;

    // fd: the open log file (duplicated here). position: what the log holds
    // (the writer goes on from there). oldSize: the file's size now; what lies
    // past the position is an earlier run's and is cut away.
    LogSpace(int fd, qint64 position, qint64 oldSize);
    ~LogSpace();
    LogSpace(const LogSpace &) = delete;
    LogSpace &operator=(const LogSpace &) = delete;

    // Whether the file may still be longer than what was written.
    bool cutting() const { return m_cutting.load(std::memory_order_acquire); }

    // Held by the writer around each write. While the old tail is being cut
    // it keeps the cut off the bytes being written; written() tells where the
    // log ends now. Cheap otherwise: the thread is woken once per window.
    class WriteScope {
    public:
        explicit WriteScope(LogSpace &space);
        ~WriteScope();
        WriteScope(const WriteScope &) = delete;
        WriteScope &operator=(const WriteScope &) = delete;

        void written(qint64 position);

    private:
        LogSpace &m_space;
        std::unique_lock<std::mutex> m_lock;
        qint64 m_from;
    };

private:
    void run();
    // One step of the cut, under m_mutex; false once it is complete or
    // cannot go on.
    bool cutStep();
    bool tendingDue(qint64 position) const;
    bool reserveDue(qint64 position) const;
    void tend(qint64 position);
    void yieldToRelay();
    void giveBack();

    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Writers inside or waiting for a WriteScope while cutting: a cut step
    // waits for them. Lowered under m_mutex.
    std::atomic<int> m_writers{0};
    bool m_stop = false;
    std::atomic<bool> m_cutting{false};
    // The file's size as the cut has left it.
    qint64 m_size = 0;
    // What the log holds; under m_mutex while cutting, also read by the thread.
    std::atomic<qint64> m_position{0};
    // Thread side.
    qint64 m_reservedEnd = 0;
    bool m_reserving = true;
    qint64 m_writebackDone = 0;
    qint64 m_dropDone = 0;
    bool m_yielded = false;
    std::thread m_thread;
};
