#pragma once

#include "GiveUpRule.h"
#include "TimeLimits.h"

#include <QList>
#include <QtGlobal>

#include <functional>

// The one closing budget of the process: every connection that is closing,
// whether a lingering close or a closing pair (a tunnel whose proxy side ended
// first), holds bytes for its peers against TimeLimits::closingBudget. Past
// it, members are given up in the order of GiveUpRule::toGiveUp: the one whose
// peers have gone longest without acknowledging anything first, never one
// whose peers take bytes steadily while a stalled one is kept. Members join
// in the order they begin closing, so that among equals the oldest goes first.
//
// A member's progress is what its peers have acknowledged, as the kernel
// counts it; members look at it every TimeLimits::progressCheck, and the
// budget is kept whenever a member begins closing. The numbers (budget size,
// when a member is stalled) are the limits of the member that begins closing:
// main hands the same limits to every part of a program, a test its own.
class ClosingBudget {
public:
    // One closing connection, or pair of connections, of the process.
    class Member {
    public:
        virtual ~Member() = default;
        // Bytes still owed to the peers: queued, or written and not yet acknowledged.
        virtual qint64 heldBytes() const = 0;
        // Bytes the peers have acknowledged since the connections began.
        virtual qint64 acknowledgedBytes() const = 0;
        // Ends every connection of the member with a reset; the member leaves
        // the budget before this returns.
        virtual void giveUp() = 0;
    };

    // A member begins closing; it is looked at from now on.
    static void join(Member *member);
    // A member has ended (or is being destroyed).
    static void leave(Member *member);
    // Looks at what the member holds now and what its peers have taken.
    static void look(Member *member);
    // Gives up members, fewest taken first, until the rest fit the budget.
    static void keepWithinBudget(const TimeLimits &limits);
    // Bytes all members hold now.
    static qint64 totalHeldBytes();
    static qsizetype memberCount();

    // Milliseconds on one monotonic clock; a harness that plays time itself
    // gives its own (an empty function: the process's clock again).
    static qint64 nowMs();
    static void setClock(std::function<qint64()> clock);

    // Bytes written to the kernel on fd that its peer has not acknowledged yet.
    static qint64 unacknowledgedBytes(int fd);
    // Bytes the peer of fd has acknowledged since the connection began, as the
    // kernel counts them; 0 where it does not tell (not TCP).
    static qint64 acknowledgedBytes(int fd);

private:
    struct Entry {
        Member *member;
        GiveUpRule::Progress progress;
    };
    // Every member of the process, in the order they joined.
    static QList<Entry> &members();
    static std::function<qint64()> &clock();
};
