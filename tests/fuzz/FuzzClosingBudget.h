#pragma once

#include "ClosingBudget.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One fuzzer input (one that begins with '%') played against the process's
// closing budget (ClosingBudget, with GiveUpRule's order), with members of
// both kinds the relay makes: lingering closes, which only deliver what they
// hold, and closing pairs (the proxy side half-closed first), whose client
// may still send bytes that are queued for the proxy while the client itself
// reads its reply or not. Time passes in the steps at which the relay looks.
// After every choice: a member whose peers make progress is never given up
// while a stalled one is kept, none that holds nothing is given up, and what
// is kept fits the budget.
//
//   n<a> a lingering close begins; a picks what it holds, what its peer took
//        before, and whether its peer reads (even a) or never does
//   p<a> a closing pair begins: as n for its client, and a also picks how
//        much the client still sends at each look and whether the proxy
//        takes it (a proxy that does not is held back at the high-water mark)
//   s<i> the client (the peer) of member i stops reading   g<i> it reads
//   t<n> n looks pass (progressCheck apart)          w<n> n ms pass between looks
//
// Other bytes stand for an action by their value; blanks do nothing.
class FuzzClosingBudget {
public:
    // Smaller than the relay's, so that a few connections are past it.
    static constexpr qint64 Budget = 16 * 1024 * 1024;

    FuzzClosingBudget(const std::uint8_t *data, std::size_t size);
    ~FuzzClosingBudget();
    void run();

private:
    class Member;

    std::uint8_t next();
    void begin(std::uint8_t arg, bool pair);
    void keepWithinBudget();
    void look();
    void passLooks(int count);
    void passBetweenLooks(int ms);
    Member *memberAt(std::uint8_t arg);

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    qint64 m_now = 0;
    qint64 m_nextLook = 0;
    ClosingBudget m_budget;
    std::vector<std::unique_ptr<Member>> m_members;
};
