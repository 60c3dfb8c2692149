#include "GiveUpRule.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <sys/socket.h>
#include <unistd.h>

GiveUpRule::Progress::Progress(qint64 held, qint64 takenBefore, qint64 nowMs)
    : m_held(held), m_heldAtBegin(held), m_takenBefore(takenBefore), m_progressAt(nowMs)
{
}

void GiveUpRule::Progress::look(qint64 held, qint64 nowMs)
{
    if (held < m_held)
        m_progressAt = nowMs;
    m_held = held;
}

bool GiveUpRule::givesUpBefore(const Progress &a, const Progress &b, qint64 nowMs)
{
    const bool aStalled = a.stalled(nowMs);
    if (aStalled != b.stalled(nowMs))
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

QList<qsizetype> GiveUpRule::toGiveUp(const QList<Progress> &closing, qint64 nowMs, qint64 budget)
{
    qint64 total = 0;
    for (const Progress &p : closing)
        total += p.held();
    QList<qsizetype> order(closing.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return givesUpBefore(closing[a], closing[b], nowMs); });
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

void GiveUpRule::watchForDeadPeer(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdle, sizeof KeepAliveIdle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveInterval, sizeof KeepAliveInterval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
}

void GiveUpRule::resetAndClose(int fd)
{
    const linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}
