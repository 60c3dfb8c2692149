#pragma once

#include "TimeLimits.h"

#include <QList>
#include <QtGlobal>

// When the relay gives up on a connection. The rule, in one place:
// - A live peer is never given up for being slow: one that still acknowledges
//   (window probes answered) is waited for, however long it takes to read.
// - A peer that is gone is found by the kernel, which then fails the
//   connection: keepalive probes while nothing is under way, the kernel's
//   retransmission limit (tcp_retries2, about 15 minutes) while data waits
//   for an acknowledgement (TimeLimits' keepalive values). TcpControl::watchForDeadPeer() sets this up on every
//   connection the relay carries. (TCP_USER_TIMEOUT is not used: Linux
//   counts a window that stays closed against it too, which would cut off a
//   reader that is merely paused.)
// - Connections that are closing hold bytes for their peers; all of them
//   together hold at most TimeLimits::closingBudget (the bytes still queued
//   and those the kernel has not yet seen acknowledged). Past it, connections
//   are given up in the order of givesUpBefore(): first those whose peers have
//   acknowledged nothing for TimeLimits::stalledAfter, the longest silent first; only
//   then the others, those whose peers have taken the least over the
//   connection's life first (in steps of TakenStep; among equals the one
//   silent longest), so that a newcomer that has taken nothing goes before
//   a reader that keeps taking. A peer that takes its bytes at a steady pace
//   is thus never cut off while one that takes nothing is kept: the stalled
//   one may never read, the other will be through.
// - A tunnel whose client has ended its sending side is given up once both
//   sides have had nothing under way for TimeLimits::halfCloseSilence: no data from the
//   proxy, nothing queued either way.
// - Bytes the program itself must deliver before it closes (standard output
//   of --stdio, a --listen client's error line) are given up when they make
//   no progress for TimeLimits::drainStall.
// Giving up is always an abort: the connection ends with a reset, so its peer
// can tell a cut stream from a complete one. A clean end of stream means that
// everything was delivered.
class GiveUpRule {
public:
    // About what a peer's kernel takes into its receive buffer without the
    // peer reading anything. What peers have taken is compared in steps of
    // this: below it, taking says nothing of reading.
    static constexpr qint64 TakenStep = 256 * 1024;

    // What the rule knows of one closing connection (or closing pair): the
    // bytes it still owes its peers, how many its peers have taken, and when
    // they last took some. Times are milliseconds on one monotonic clock.
    class Progress {
    public:
        Progress() = default;
        // held: owed when closing begins; takenBefore: what the peers had
        // acknowledged until then, as their kernels count it.
        Progress(qint64 held, qint64 takenBefore, qint64 nowMs);

        // Looks at what is held now, where nothing new is queued: what it
        // holds goes down only as its peer acknowledges, so each look that
        // finds less held is progress.
        void look(qint64 held, qint64 nowMs);
        // Looks at what is held now and what the peers have acknowledged in
        // all, as the kernel counts it: a closing pair still queues what its
        // client sends, so what it holds may grow while its peers take bytes.
        // Either more taken or less held is progress.
        void look(qint64 held, qint64 taken, qint64 nowMs);

        qint64 held() const { return m_held; }
        // Bytes the peers have acknowledged over the connection's life.
        qint64 taken() const { return m_taken; }
        // Since the peers last acknowledged anything (since closing began if they never did).
        qint64 silentMs(qint64 nowMs) const { return nowMs - m_progressAt; }
        bool stalled(qint64 nowMs, qint64 stalledAfterMs) const { return silentMs(nowMs) >= stalledAfterMs; }

    private:
        qint64 m_held = 0;
        qint64 m_taken = 0;
        qint64 m_progressAt = 0;
    };

    // Whether a is given up before b (a peer silent for stalledAfterMs is stalled).
    static bool givesUpBefore(const Progress &a, const Progress &b, qint64 nowMs, qint64 stalledAfterMs);
    // Which of the closing connections to give up, in that order, so that the
    // rest hold at most limits.closingBudget. One that holds nothing frees
    // nothing and is kept; among equals the earlier in the list goes first.
    static QList<qsizetype> toGiveUp(const QList<Progress> &closing, qint64 nowMs, const TimeLimits &limits);
};
