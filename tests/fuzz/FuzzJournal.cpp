/*
 * Records steps in a fixed ring that the whole process shares and, when an invariant breaks, dumps
 * them to stderr and aborts.
 */
#include "FuzzJournal.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Entry {
    const char *who = nullptr;
    const char *what = nullptr;
    qint64 value = 0;
};

constexpr std::size_t Capacity = 256;
std::array<Entry, Capacity> entries;
std::size_t written = 0;
bool echo = false;

void print(std::size_t index, const Entry &e)
{
    if (e.value >= 0x21 && e.value < 0x7f && std::strcmp(e.what, "action") == 0)
        std::fprintf(stderr, "  %5zu %-4s %-28s '%c'\n", index, e.who, e.what, char(e.value));
    else
        std::fprintf(stderr, "  %5zu %-4s %-28s %lld\n", index, e.who, e.what, static_cast<long long>(e.value));
}

} // namespace

void FuzzJournal::clear()
{
    // Old entries stay in the ring; resetting the count is enough, as only steps below it are
    // printed.
    written = 0;
}

void FuzzJournal::setEcho(bool on)
{
    echo = on;
}

void FuzzJournal::note(const char *who, const char *what, qint64 value)
{
    const Entry e{who, what, value};
    entries[written % Capacity] = e;
    if (echo)
        print(written, e);
    ++written;
}

void FuzzJournal::fail(const QString &what)
{
    std::fprintf(stderr, "\n==== invariant violated: %s\n==== last steps, oldest first:\n", qPrintable(what));
    // After 300 notes the oldest surviving step is 44, and steps 44 to 299 are read from slots 44
    // to 255, then 0 to 43.
    const std::size_t first = written > Capacity ? written - Capacity : 0;
    for (std::size_t i = first; i < written; ++i) {
        print(i, entries[i % Capacity]);
    }
    std::fflush(stderr);
    std::abort();
}
