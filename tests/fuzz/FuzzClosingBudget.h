#pragma once

#include "GiveUpRule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One fuzzer input (one that begins with '%') played against the closing
// budget's bookkeeping and order, as LingeringClose uses them: closing
// connections begin one after another, their peers take bytes at a steady
// pace or not at all, and time passes in the steps at which the relay looks.
// After every choice: a peer making progress is never given up while a
// stalled one is kept, and what is kept fits the budget.
//
//   n<a> a connection begins closing; a picks what it holds, what its peer
//        took before, and whether its peer reads (even a) or never does
//   s<i> the peer of connection i stops reading      g<i> it starts reading
//   t<n> n looks pass (ProgressCheck apart)          w<n> n ms pass between looks
//
// Other bytes stand for an action by their value; blanks do nothing.
class FuzzClosingBudget {
public:
    // Smaller than the relay's, so that a few connections are past it.
    static constexpr qint64 Budget = 16 * 1024 * 1024;

    FuzzClosingBudget(const std::uint8_t *data, std::size_t size);
    void run();

private:
    struct Peer {
        GiveUpRule::Progress progress;
        qint64 held = 0;
        qint64 perLook = 0; // bytes its peer takes at each look; 0: it does not read
        qint64 lastTakenAt = 0;
    };

    std::uint8_t next();
    void begin(std::uint8_t arg);
    void look();
    void passLooks(int count);
    void passBetweenLooks(int ms);
    void check(const std::vector<qsizetype> &victims) const;
    Peer *peerAt(std::uint8_t arg);

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    qint64 m_now = 0;
    qint64 m_nextLook = 0;
    std::vector<Peer> m_peers;
};
