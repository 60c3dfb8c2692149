#include "GiveUpRule.h"

#include <algorithm>
#include <numeric>

GiveUpRule::Progress::Progress(qint64 held, qint64 takenBefore, qint64 nowMs)
    : m_held(held), m_taken(takenBefore), m_progressAt(nowMs)
{
}

void GiveUpRule::Progress::look(qint64 held, qint64 nowMs)
{
    look(held, m_taken + std::max<qint64>(m_held - held, 0), nowMs);
}

void GiveUpRule::Progress::look(qint64 held, qint64 taken, qint64 nowMs)
{
    if (taken > m_taken || held < m_held)
        m_progressAt = nowMs;
    // Where the kernel does not count, less held is what was taken.
    m_taken = std::max({m_taken, taken, m_taken + m_held - held});
    m_held = held;
}

bool GiveUpRule::givesUpBefore(const Progress &a, const Progress &b, qint64 nowMs, qint64 stalledAfterMs)
{
    const bool aStalled = a.stalled(nowMs, stalledAfterMs);
    if (aStalled != b.stalled(nowMs, stalledAfterMs))
        return aStalled;
    // Among those still taking bytes, or too new to tell, the one that has
    // taken least goes first: a reader soon counts more than any peer that
    // does not read, whatever their ages. Below a step, taking may be only
    // the peer's kernel filling its buffer: then the one silent longest.
    if (!aStalled) {
        const qint64 aSteps = a.taken() / TakenStep;
        const qint64 bSteps = b.taken() / TakenStep;
        if (aSteps != bSteps)
            return aSteps < bSteps;
    }
    return a.silentMs(nowMs) > b.silentMs(nowMs);
}

QList<qsizetype> GiveUpRule::toGiveUp(const QList<Progress> &closing, qint64 nowMs, const TimeLimits &limits)
{
    const qint64 budget = limits.closingBudget;
    qint64 total = 0;
    for (const Progress &p : closing)
        total += p.held();
    QList<qsizetype> order(closing.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) {
                         return givesUpBefore(closing[a], closing[b], nowMs, limits.stalledAfter);
                     });
    QList<qsizetype> victims;
    for (const qsizetype i : order) {
        if (total <= budget)
            break;
        const qint64 held = closing[i].held();
        if (held == 0)
            continue;
        victims.append(i);
        total -= held;
    }
    return victims;
}
