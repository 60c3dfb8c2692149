#include "FuzzClosingBudget.h"

#include "FuzzJournal.h"
#include "TunnelRelay.h"

#include <QString>

#include <algorithm>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 Step = 64 * 1024;
constexpr int MaxMembers = 64;

// The program's limits, with the harness's smaller budget.
const TimeLimits &limits()
{
    static const TimeLimits given = [] {
        TimeLimits l;
        l.closingBudget = FuzzClosingBudget::Budget;
        return l;
    }();
    return given;
}

} // namespace

// A closing member whose peers take bytes as the input says. Its client owes
// clientHeld; a pair also owes proxyHeld, which grows by what its client
// still sends (up to the high-water mark, where the relay stops reading the
// client) and shrinks by what the proxy takes.
class FuzzClosingBudget::Member final : public ClosingBudget::Member {
public:
    explicit Member(ClosingBudget &budget) : m_budget(budget) {}
    qint64 heldBytes() const override { return clientHeld + proxyHeld; }
    qint64 acknowledgedBytes() const override { return acknowledged; }
    void giveUp() override
    {
        givenUp = true;
        m_budget.leave(this, false);
    }
    ~Member() override { m_budget.leave(this); }

    // One look's worth of the peers' doing; true if they took anything.
    bool act()
    {
        qint64 taken = std::min(clientHeld, clientPerLook);
        clientHeld -= taken;
        proxyHeld = std::min(proxyHeld + uploadPerLook, TunnelRelay::HighWaterMark);
        const qint64 byProxy = std::min(proxyHeld, proxyPerLook);
        proxyHeld -= byProxy;
        taken += byProxy;
        acknowledged += taken;
        return taken > 0;
    }
    bool through() const { return clientHeld == 0 && proxyHeld == 0 && uploadPerLook == 0; }

    bool pair = false;
    qint64 clientHeld = 0;
    qint64 proxyHeld = 0;
    qint64 clientPerLook = 0;
    qint64 uploadPerLook = 0;
    qint64 proxyPerLook = 0;
    qint64 acknowledged = 0;
    qint64 lastTakenAt = 0;
    bool givenUp = false;

private:
    ClosingBudget &m_budget;
};

FuzzClosingBudget::FuzzClosingBudget(const std::uint8_t *data, std::size_t size)
    : m_data(data), m_size(size), m_budget(limits())
{
    m_nextLook = limits().progressCheck;
    m_budget.setClock([this] { return m_now; });
}

FuzzClosingBudget::~FuzzClosingBudget()
{
    m_members.clear();
    FuzzJournal::check(m_budget.memberCount() == 0, "a closing member outlived its connection");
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
        if (action != 'n' && action != 'p' && action != 's' && action != 'g' && action != 't' && action != 'w')
            action = "npsgtw"[action % 6];
        const std::uint8_t arg = next();
        switch (action) {
        case 'n':
        case 'p':
            begin(arg, action == 'p');
            break;
        case 's':
        case 'g':
            if (Member *m = memberAt(arg)) {
                FuzzJournal::note("budget", action == 's' ? "client stops reading" : "client reads", arg);
                m->clientPerLook = action == 's' ? 0 : qint64(arg % 4 + 1) * Step;
            }
            break;
        case 't':
            passLooks(arg % 16 + 1);
            break;
        case 'w':
            passBetweenLooks(arg % limits().progressCheck);
            break;
        }
    }
}

FuzzClosingBudget::Member *FuzzClosingBudget::memberAt(std::uint8_t arg)
{
    return m_members.empty() ? nullptr : m_members[arg % m_members.size()].get();
}

// As a lingering close begins, or the session hands a pair on: the newcomer
// joins, and the budget is kept.
void FuzzClosingBudget::begin(std::uint8_t arg, bool pair)
{
    if (m_members.size() >= MaxMembers)
        return;
    auto m = std::make_unique<Member>(m_budget);
    m->pair = pair;
    m->clientHeld = qint64(arg % 7 + 1) * MiB;
    m->acknowledged = qint64(arg / 7 % 3) * MiB + Step;
    m->clientPerLook = arg % 2 == 0 ? qint64(arg / 2 % 4 + 1) * Step : 0;
    if (pair) {
        m->uploadPerLook = qint64(arg / 3 % 3) * Step;
        m->proxyPerLook = arg / 5 % 2 == 0 ? m->uploadPerLook : 0;
    }
    m->lastTakenAt = m_now;
    FuzzJournal::note("budget", pair ? "closing pair begins, held" : "closing begins, held", m->heldBytes());
    m_budget.join(m.get());
    m_members.push_back(std::move(m));
    keepWithinBudget();
}

void FuzzClosingBudget::keepWithinBudget()
{
    m_budget.keepWithinBudget();

    // A member making progress: its peers took bytes at the last look, and it
    // owes more. A stalled one: nothing taken for longer than the rule
    // waits, give or take a look.
    const auto progressing = [this](const Member &m) {
        return m.heldBytes() > 0 && m_now - m.lastTakenAt < limits().progressCheck
               && (m.clientPerLook > 0 || m.proxyPerLook > 0);
    };
    const auto stalled = [this](const Member &m) {
        return m.heldBytes() > 0 && m_now - m.lastTakenAt >= limits().stalledAfter + limits().progressCheck;
    };
    bool progressingGivenUp = false;
    bool stalledKept = false;
    qint64 kept = 0;
    for (const auto &m : m_members) {
        if (m->givenUp) {
            FuzzJournal::check(m->heldBytes() > 0, "a closing member that owed nothing was given up");
            progressingGivenUp = progressingGivenUp || progressing(*m);
        } else {
            kept += m->heldBytes();
            stalledKept = stalledKept || stalled(*m);
        }
    }
    FuzzJournal::check(kept <= Budget, "the closing members kept hold more than the budget");
    FuzzJournal::check(!(progressingGivenUp && stalledKept),
                       "a member making progress was given up while a stalled one is kept");
    FuzzJournal::check(m_budget.totalHeldBytes() == kept, "the budget counts other bytes than its members hold");
    for (const auto &m : m_members) {
        if (m->givenUp)
            FuzzJournal::note("budget", "given up, held", m->heldBytes());
    }
    m_members.erase(std::remove_if(m_members.begin(), m_members.end(), [](const auto &m) { return m->givenUp; }),
                    m_members.end());
}

// At each look the peers do their share, the budget looks at every member,
// and a member that owes nothing more is through (its own close).
void FuzzClosingBudget::look()
{
    for (const auto &m : m_members) {
        if (m->act())
            m->lastTakenAt = m_now;
        m_budget.look(m.get());
    }
    m_members.erase(std::remove_if(m_members.begin(), m_members.end(), [](const auto &m) { return m->through(); }),
                    m_members.end());
}

void FuzzClosingBudget::passLooks(int count)
{
    FuzzJournal::note("budget", "looks pass", count);
    for (int i = 0; i < count; ++i) {
        m_now = m_nextLook;
        m_nextLook += limits().progressCheck;
        look();
    }
}

void FuzzClosingBudget::passBetweenLooks(int ms)
{
    FuzzJournal::note("budget", "ms pass", ms);
    m_now = std::min(m_now + ms, m_nextLook - 1);
}
