#include "FuzzClosingBudget.h"

#include "FuzzJournal.h"
#include "LingeringClose.h"

#include <QList>

#include <algorithm>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int MaxPeers = 64;

} // namespace

FuzzClosingBudget::FuzzClosingBudget(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size)
{
    m_nextLook = TimeLimits::standard().progressCheck;
}

std::uint8_t FuzzClosingBudget::next()
{
    return m_pos < m_size ? m_data[m_pos++] : 0;
}

void FuzzClosingBudget::run()
{
    FuzzJournal::clear();
    while (m_pos < m_size) {
        std::uint8_t action = next();
        if (action == ' ' || action == '\n' || action == '\r' || action == '\t')
            continue;
        if (action != 'n' && action != 's' && action != 'g' && action != 't' && action != 'w')
            action = "nsgtw"[action % 5];
        const std::uint8_t arg = next();
        switch (action) {
        case 'n':
            begin(arg);
            break;
        case 's':
        case 'g':
            if (Peer *p = peerAt(arg)) {
                FuzzJournal::note("budget", action == 's' ? "peer stops reading" : "peer reads", arg);
                p->perLook = action == 's' ? 0 : qint64(arg % 4 + 1) * 64 * 1024;
            }
            break;
        case 't':
            passLooks(arg % 16 + 1);
            break;
        case 'w':
            passBetweenLooks(arg % TimeLimits::standard().progressCheck);
            break;
        }
    }
}

FuzzClosingBudget::Peer *FuzzClosingBudget::peerAt(std::uint8_t arg)
{
    return m_peers.empty() ? nullptr : &m_peers[arg % m_peers.size()];
}

// As LingeringClose::begin: the newcomer joins, every one is looked at, and
// those the rule picks are given up.
void FuzzClosingBudget::begin(std::uint8_t arg)
{
    if (m_peers.size() >= MaxPeers)
        return;
    Peer p;
    p.held = qint64(arg % 7 + 1) * MiB;
    const qint64 takenBefore = qint64(arg / 7 % 3) * MiB + 64 * 1024;
    p.perLook = arg % 2 == 0 ? qint64(arg / 2 % 4 + 1) * 64 * 1024 : 0;
    p.progress = GiveUpRule::Progress(p.held, takenBefore, m_now);
    p.lastTakenAt = m_now;
    FuzzJournal::note("budget", "closing begins, held", p.held);
    m_peers.push_back(p);

    QList<GiveUpRule::Progress> progress;
    for (Peer &q : m_peers) {
        q.progress.look(q.held, m_now);
        progress.append(q.progress);
    }
    TimeLimits limits;
    limits.closingBudget = Budget;
    const QList<qsizetype> picked = GiveUpRule::toGiveUp(progress, m_now, limits);
    std::vector<qsizetype> victims(picked.begin(), picked.end());
    check(victims);
    std::sort(victims.begin(), victims.end());
    for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
        FuzzJournal::note("budget", "given up", *it);
        m_peers.erase(m_peers.begin() + *it);
    }
}

// At each look the peers that read have taken their share, and a connection
// that owes nothing more is through (LingeringClose's own close).
void FuzzClosingBudget::look()
{
    for (Peer &p : m_peers) {
        if (p.perLook > 0 && p.held > 0) {
            p.held = std::max<qint64>(p.held - p.perLook, 0);
            p.lastTakenAt = m_now;
        }
        p.progress.look(p.held, m_now);
    }
    m_peers.erase(std::remove_if(m_peers.begin(), m_peers.end(), [](const Peer &p) { return p.held == 0; }),
                  m_peers.end());
}

void FuzzClosingBudget::passLooks(int count)
{
    FuzzJournal::note("budget", "looks pass", count);
    for (int i = 0; i < count; ++i) {
        m_now = m_nextLook;
        m_nextLook += TimeLimits::standard().progressCheck;
        look();
    }
}

void FuzzClosingBudget::passBetweenLooks(int ms)
{
    FuzzJournal::note("budget", "ms pass", ms);
    m_now = std::min(m_now + ms, m_nextLook - 1);
}

// A peer making progress took bytes at every look and owes more; a stalled
// one has taken nothing for longer than the rule waits, give or take a look.
void FuzzClosingBudget::check(const std::vector<qsizetype> &victims) const
{
    const auto progressing = [this](const Peer &p) {
        return p.perLook > 0 && p.held > 0 && m_now - p.lastTakenAt < TimeLimits::standard().progressCheck;
    };
    const auto stalled = [this](const Peer &p) {
        return p.held > 0 && m_now - p.lastTakenAt >= TimeLimits::standard().stalledAfter + TimeLimits::standard().progressCheck;
    };
    bool progressingGivenUp = false;
    qint64 kept = 0;
    for (qsizetype i = 0; i < qsizetype(m_peers.size()); ++i) {
        const Peer &p = m_peers[size_t(i)];
        const bool victim = std::find(victims.begin(), victims.end(), i) != victims.end();
        if (victim) {
            FuzzJournal::check(p.held > 0, "a connection that owed nothing was given up");
            progressingGivenUp = progressingGivenUp || progressing(p);
        } else {
            kept += p.held;
        }
    }
    FuzzJournal::check(kept <= Budget, "the closing connections kept hold more than the budget");
    if (!progressingGivenUp)
        return;
    for (qsizetype i = 0; i < qsizetype(m_peers.size()); ++i) {
        const bool victim = std::find(victims.begin(), victims.end(), i) != victims.end();
        if (!victim && stalled(m_peers[size_t(i)]))
            FuzzJournal::fail(QStringLiteral("a peer making progress was given up while a stalled one is kept"));
    }
}
