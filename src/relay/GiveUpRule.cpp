#include "GiveUpRule.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <sys/socket.h>
#include <unistd.h>

GiveUpRule::Progress::Progress(qint64 held, qint64 nowMs)
    : m_held(held), m_heldAtBegin(held), m_begunAt(nowMs), m_progressAt(nowMs)
{
}

void GiveUpRule::Progress::look(qint64 held, qint64 nowMs)
{
    if (held < m_held)
        m_progressAt = nowMs;
    m_held = held;
}

qint64 GiveUpRule::Progress::rate(qint64 nowMs) const
{
    const qint64 acked = m_heldAtBegin - m_held;
    return acked * 1000 / std::max<qint64>(nowMs - m_begunAt, 1);
}

bool GiveUpRule::givesUpBefore(const Progress &a, const Progress &b, qint64 nowMs)
{
    const bool aStalled = a.stalled(nowMs);
    if (aStalled != b.stalled(nowMs))
        return aStalled;
    // Among those still taking bytes, or too new to tell, the slowest goes
    // first: one that has taken nothing since it began closing before one
    // that has, so that a newcomer is never preferred to a steady reader.
    if (!aStalled) {
        const qint64 aRate = a.rate(nowMs);
        const qint64 bRate = b.rate(nowMs);
        if (aRate != bRate)
            return aRate < bRate;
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
