#pragma once

#include "GiveUpRule.h"
#include "TimeLimits.h"

#include <QList>
#include <QObject>
#include <QtGlobal>

#include <functional>

// The one closing budget of a program: main makes it (as it makes
// TimeLimits) and hands it to whatever closes. Every connection that is
// closing, whether a lingering close or a closing pair (a tunnel whose proxy
// side ended first), is a member while it holds bytes for its peers; past
// limits().closingBudget, members are given up in GiveUpRule's order (the
// rule is explained there). Members join in the order they begin closing,
// so that among equals the oldest goes first.
//
// It also counts how the program's connections ended: a member that leaves
// without having delivered everything, and any other connection given up
// with a reset (countGivenUp()), so that a program that must not end before
// everything it carried was delivered waits for allEnded() and its exit
// status says whether anything was given up.
//
// A member's progress is what its peers have acknowledged, as the kernel
// counts it (TcpControl); members look at it every progressCheck, and the
// budget is kept whenever a member begins closing.
class ClosingBudget final : public QObject {
    Q_OBJECT
public:
    // One closing connection, or pair of connections.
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

    explicit ClosingBudget(const TimeLimits &limits = TimeLimits::standard(), QObject *parent = nullptr);

    const TimeLimits &limits() const { return m_limits; }
    // The limits it keeps to from now on (a test's shortened ones).
    void setLimits(const TimeLimits &limits) { m_limits = limits; }

    // A member begins closing; it is looked at from now on.
    void join(Member *member);
    // A member has ended (or is being destroyed): delivered everything, or not.
    void leave(Member *member, bool delivered = true);
    // A connection that never was a member was given up with a reset.
    void countGivenUp() { ++m_givenUp; }
    // Looks at what the member holds now and what its peers have taken.
    void look(Member *member);
    // Gives up members, fewest taken first, until the rest fit the budget.
    void keepWithinBudget();

    // Bytes all members hold now.
    qint64 totalHeldBytes() const;
    qsizetype memberCount() const { return m_members.size(); }
    // Connections given up, or that ended without delivering, so far.
    int givenUp() const { return m_givenUp; }

    // Milliseconds on one monotonic clock; a harness that plays time itself
    // gives its own (an empty function: the process's clock again).
    qint64 nowMs() const;
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

Q_SIGNALS:
    // The last member has left (raised from the event loop).
    void allEnded();

private:
    struct Entry {
        Member *member;
        GiveUpRule::Progress progress;
    };

    bool isMember(const Member *member) const;

    TimeLimits m_limits;
    // Every member, in the order they joined.
    QList<Entry> m_members;
    int m_givenUp = 0;
    std::function<qint64()> m_clock;
};
