#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A word that one thread sleeps on until another changes it (a Linux futex).
//
// A waiter reads value() while it holds the lock that guards what it waits
// for, lets the lock go and calls waitWhile() with what it read; a waker,
// holding the same lock, changes what was waited for and calls bump(), and
// after letting the lock go, wakeOne(). A bump between the read and the wait
// makes the wait return at once, so no wake-up is lost; a wait may also return
// early, so the waiter looks again. Unlike a condition variable, the lock is
// not taken again by the woken thread inside the wait, so neither side pays a
// system call for a lock that only looked contended. (std::atomic::wait
// would do, but libstdc++ spins and yields the processor before it sleeps,
// which costs the writer more system calls than the sleep it saves.)
class WakeWord {
public:
    std::uint32_t value() const { return m_word.load(std::memory_order_acquire); }
    void bump() { m_word.fetch_add(1, std::memory_order_release); }
    // Sleeps while the word still holds seen.
    void waitWhile(std::uint32_t seen);
    // The same, for at most timeout.
    void waitWhile(std::uint32_t seen, std::chrono::microseconds timeout);
    void wakeOne();

private:
    std::atomic<std::uint32_t> m_word{0};
};
