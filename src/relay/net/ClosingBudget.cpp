#include "ClosingBudget.h"

#include <QElapsedTimer>

#include <algorithm>

ClosingBudget::ClosingBudget(const TimeLimits &limits, QObject *parent) : QObject(parent), m_limits(limits)
{
}

qint64 ClosingBudget::nowMs() const
{
    if (m_clock)
        return m_clock();
    static const QElapsedTimer process = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return process.elapsed();
}

void ClosingBudget::join(Member *member)
{
    m_members.append({member, GiveUpRule::Progress(member->heldBytes(), member->acknowledgedBytes(), nowMs())});
}

void ClosingBudget::leave(Member *member, bool delivered)
{
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        if (m_members[i].member != member)
            continue;
        m_members.removeAt(i);
        if (!delivered)
            ++m_givenUp;
        if (m_members.isEmpty())
            // Queued: a member leaves inside a close's own handler, which is not through yet.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_members.isEmpty())
                        Q_EMIT allEnded();
                },
                Qt::QueuedConnection);
        return;
    }
}

void ClosingBudget::look(Member *member)
{
    for (Entry &e : m_members) {
        if (e.member == member) {
            e.progress.look(member->heldBytes(), member->acknowledgedBytes(), nowMs());
            return;
        }
    }
}

bool ClosingBudget::isMember(const Member *member) const
{
    return std::any_of(m_members.cbegin(), m_members.cend(), [member](const Entry &e) { return e.member == member; });
}

void ClosingBudget::keepWithinBudget()
{
    const qint64 now = nowMs();
    QList<GiveUpRule::Progress> progress;
    QList<Member *> all;
    progress.reserve(m_members.size());
    all.reserve(m_members.size());
    for (Entry &e : m_members) {
        e.progress.look(e.member->heldBytes(), e.member->acknowledgedBytes(), now);
        progress.append(e.progress);
        all.append(e.member);
    }
    for (const qsizetype i : GiveUpRule::toGiveUp(progress, now, m_limits)) {
        // A member given up earlier in this loop may have ended another with it.
        if (isMember(all[i]))
            all[i]->giveUp();
    }
}

qint64 ClosingBudget::totalHeldBytes() const
{
    qint64 total = 0;
    for (const Entry &e : m_members)
        total += e.member->heldBytes();
    return total;
}
