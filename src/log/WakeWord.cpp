#include "WakeWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t)
                  && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

namespace {

long futex(std::atomic<std::uint32_t> *word, int op, std::uint32_t value, const timespec *timeout = nullptr)
{
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), op, value, timeout, nullptr, 0);
}

} // namespace

void WakeWord::waitWhile(std::uint32_t seen)
{
    // EAGAIN (the word changed), EINTR and a wake-up all return: the caller looks again.
    futex(&m_word, FUTEX_WAIT_PRIVATE, seen);
}

void WakeWord::waitWhile(std::uint32_t seen, std::chrono::microseconds timeout)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec relative{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    // ETIMEDOUT returns like the others.
    futex(&m_word, FUTEX_WAIT_PRIVATE, seen, &relative);
}

void WakeWord::wakeOne()
{
    futex(&m_word, FUTEX_WAKE_PRIVATE, 1);
}
