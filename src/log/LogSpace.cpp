#include "LogSpace.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

LogSpace::LogSpace(int fd, qint64 position, qint64 oldSize)
    : m_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), m_size(oldSize), m_position(position), m_reservedEnd(position),
      m_writebackDone(position), m_dropDone(position)
{
    if (m_fd < 0)
        return;
    m_cutting.store(oldSize > position, std::memory_order_release);
    m_thread = std::thread([this] { run(); });
}

LogSpace::~LogSpace()
{
    if (m_thread.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    giveBack();
    if (m_fd >= 0)
        ::close(m_fd);
}

LogSpace::WriteScope::WriteScope(LogSpace &space) : m_space(space), m_from(space.m_position.load())
{
    if (!space.cutting())
        return;
    // Announced before the lock is taken, so that the thread lets this write
    // in after its current step instead of taking the lock again first.
    space.m_writers.fetch_add(1);
    m_lock = std::unique_lock(space.m_mutex);
}

LogSpace::WriteScope::~WriteScope()
{
    if (m_lock.owns_lock()) {
        // Lowered under the lock: the thread, waiting for no writer, either
        // sees it or is already waiting when told.
        m_space.m_writers.fetch_sub(1);
        m_lock.unlock();
        m_space.m_wake.notify_all();
        return;
    }
    const qint64 to = m_space.m_position.load(std::memory_order_relaxed);
    if (to / WritebackWindow != m_from / WritebackWindow) {
        { const std::lock_guard lock(m_space.m_mutex); }
        m_space.m_wake.notify_all();
    }
}

void LogSpace::WriteScope::written(qint64 position)
{
    m_space.m_position.store(position, std::memory_order_release);
}

void LogSpace::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_cutting.load(std::memory_order_relaxed)) {
            m_wake.wait(lock, [this] { return m_stop || m_writers.load() == 0; });
            if (m_stop)
                break;
            if (!cutStep())
                m_cutting.store(false, std::memory_order_release);
            continue;
        }
        const qint64 position = m_position.load(std::memory_order_acquire);
        if (tendingDue(position)) {
            lock.unlock();
            yieldToRelay();
            tend(position);
            lock.lock();
            continue;
        }
        m_wake.wait(lock, [this] { return m_stop || tendingDue(m_position.load(std::memory_order_acquire)); });
    }
}

bool LogSpace::cutStep()
{
    const qint64 floor = m_position.load(std::memory_order_acquire);
    const qint64 target = std::max(floor, m_size - CutStep);
    int r;
    do {
        r = ::ftruncate(m_fd, target);
    } while (r != 0 && errno == EINTR);
    // A file that cannot be cut keeps its old tail; the log before it is whole.
    if (r != 0)
        return false;
    m_size = target;
    return target > floor;
}

qint64 LogSpace::writebackFrom()
{
    static const qint64 from = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0)
            return MaxWritebackFrom;
        return std::clamp(qint64(pages) * pageSize / MemoryShare, 8 * WritebackWindow, MaxWritebackFrom);
    }();
    return from;
}

// The care is the one part of the log that can wait: where the processors are
// all taken (a relay pinned to two of them, a busy machine), it gives way to
// the threads that carry and write the bytes instead of taking a third of
// their time, and when it falls behind the kernel's own writeback covers for
// it. The cut keeps its priority: a write may be waiting for its step.
void LogSpace::yieldToRelay()
{
    if (std::exchange(m_yielded, true))
        return;
    const id_t thread = id_t(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, thread, std::min(nice + CareNiceness, 19));
}

bool LogSpace::tendingDue(qint64 position) const
{
    return (position >= writebackFrom() && position - m_writebackDone >= WritebackWindow) || reserveDue(position);
}

bool LogSpace::reserveDue(qint64 position) const
{
    // A short log (most runs of the window) never gets a reserve.
    return m_reserving && position >= WritebackWindow && position + ReserveStep / 2 > m_reservedEnd;
}

void LogSpace::tend(qint64 position)
{
    if (reserveDue(position)) {
        const qint64 from = std::max(m_reservedEnd, position);
        const qint64 to = position + ReserveStep;
        // Refused (no room, no support): the blocks are allocated as the log
        // is written, as without a reserve.
        if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, from, to - from) == 0)
            m_reservedEnd = to;
        else
            m_reserving = false;
    }
    const qint64 end = position / WritebackWindow * WritebackWindow;
    if (position >= writebackFrom() && end > m_writebackDone) {
        ::sync_file_range(m_fd, m_writebackDone, end - m_writebackDone, SYNC_FILE_RANGE_WRITE);
        m_writebackDone = end;
        // Pages still dirty or under writeback are kept by the kernel; the
        // next round asks for them again, reaching one lag further back.
        if (const qint64 dropEnd = end - DropLag; dropEnd > m_dropDone) {
            const qint64 dropFrom = std::max<qint64>(0, m_dropDone - DropLag);
            ::posix_fadvise(m_fd, dropFrom, dropEnd - dropFrom, POSIX_FADV_DONTNEED);
            m_dropDone = dropEnd;
        }
    }
}

void LogSpace::giveBack()
{
    if (m_fd < 0)
        return;
    const qint64 position = m_position.load();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return;
    // Cut to what was written, never longer: a file cut from outside in the
    // meantime is not grown again. The same size releases the reserve.
    const bool oldTail = m_cutting.load() && qint64(st.st_size) > position;
    const bool reserved = m_reservedEnd > position && qint64(st.st_size) == position;
    // Should it fail, the file keeps the extra blocks or tail; the log before
    // them is whole, and the next run begins the file afresh.
    if ((oldTail || reserved) && ::ftruncate(m_fd, position) != 0)
        return;
}
