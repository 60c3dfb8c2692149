#include "WakeWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t)
                  && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

namespace {

long futex(std::atomic<std::uint32_t> *word, int op, std::uint32_t value)
{
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

} // namespace

void WakeWord::waitWhile(std::uint32_t seen)
{
    // EAGAIN (the word changed), EINTR and a wake-up all return: the caller looks again.
    futex(&m_word, FUTEX_WAIT_PRIVATE, seen);
}

void WakeWord::wakeOne()
{
    futex(&m_word, FUTEX_WAKE_PRIVATE, 1);
}
