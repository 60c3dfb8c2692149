#pragma once

#include <QtGlobal>

// When the relay gives up on a connection. The rule, in one place:
// - A live peer is never given up for being slow: one that still acknowledges
//   (window probes answered) is waited for, however long it takes to read.
// - A peer that is gone is found by the kernel, which then fails the
//   connection: keepalive probes while nothing is under way, the kernel's
//   retransmission limit (tcp_retries2, about 15 minutes) while data waits
//   for an acknowledgement. watchForDeadPeer() sets this up on every
//   connection the relay carries. (TCP_USER_TIMEOUT is not used: Linux
//   counts a window that stays closed against it too, which would cut off a
//   reader that is merely paused.)
// - Connections that are closing hold bytes for their peers; all of them
//   together hold at most ClosingBudget (the bytes still queued and those the
//   kernel has not yet seen acknowledged). Past it the oldest closing
//   connection is given up.
// - A tunnel whose client has ended its sending side is given up once both
//   sides have had nothing under way for SilenceTimeout: no data from the
//   proxy, nothing queued either way.
// Giving up is always an abort: the connection ends with a reset, so its peer
// can tell a cut stream from a complete one. A clean end of stream means that
// everything was delivered.
class GiveUpRule {
public:
    static constexpr qint64 ClosingBudget = 32 * 1024 * 1024;
    static constexpr int SilenceTimeout = 60 * 1000;

    // Keepalive on an idle connection: first probe after this many seconds of
    // silence, then every KeepAliveInterval, given up after KeepAliveProbes
    // unanswered ones.
    static constexpr int KeepAliveIdle = 60;
    static constexpr int KeepAliveInterval = 10;
    static constexpr int KeepAliveProbes = 6;

    static void watchForDeadPeer(int fd);
    // Closes fd with a reset (SO_LINGER 0): whatever it still held is dropped
    // and the peer is told so.
    static void resetAndClose(int fd);
};
