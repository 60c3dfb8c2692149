#pragma once

#include <QtGlobal>

// Every time limit of the relay, in one object: main (of either program)
// makes one and hands it down, tests make one in milliseconds. The rule for
// when a connection is given up is GiveUpRule's; the numbers are here.
struct TimeLimits {
    // Until the proxy connection is up; with a proxy stage that reads the
    // answer, also until the answer has come.
    int connectTimeout = 30 * 1000;
    // A half-closed client's tunnel with nothing under way either way is
    // given up after this long.
    int halfCloseSilence = 60 * 1000;
    // After the tunnel has ended, how long queued bytes that the program
    // itself must deliver (standard output, say) may make no progress.
    int drainStall = 60 * 1000;
    // Listening again after the proxy side closed can fail for want of
    // descriptors while old connections finish closing: tried again this often.
    int listenRetry = 250;
    // After accept() fails for want of descriptors, the listener waits this
    // long before it tries again, instead of spinning on a backlog that stays
    // readable.
    int acceptRetry = 100;
    // While reading is paused and nothing is queued, nothing watches a
    // connection's descriptor: this often it is looked at for a reset.
    int pausedResetCheck = 500;

    // Keepalive on an idle connection, so that the kernel finds a peer that
    // is gone: the first probe after keepAliveIdle of silence, then one every
    // keepAliveInterval, given up after keepAliveProbes unanswered ones. The
    // kernel counts in whole seconds (at least one).
    int keepAliveIdle = 60 * 1000;
    int keepAliveInterval = 10 * 1000;
    int keepAliveProbes = 6;

    // Connections that are closing hold at most this many bytes for their
    // peers, all together (GiveUpRule).
    qint64 closingBudget = 32 * 1024 * 1024;
    // A closing connection whose peer has acknowledged nothing for this long
    // is stalled. Far longer than the gaps between the acknowledgements of a
    // reader that takes its bytes steadily, however slowly.
    int stalledAfter = 2 * 1000;
    // How often a closing connection looks how much its peer has taken.
    // Well under stalledAfter, so that a steady reader is seen taking bytes
    // at every look.
    int progressCheck = 250;
    // Once everything queued is in the kernel and the write side is shut:
    // how often to look whether the peer has acknowledged all of it (then its
    // own close is not waited for any longer).
    int lingerCheck = 5 * 1000;

    // The traffic log's writer thread, asleep, is woken this long after a
    // small entry, with whatever came in the meantime: one wake-up for many
    // small chunks (an entry of half its room wakes it at once).
    int logWakeDelay = 1;
    // How often the log looks whether its file is still the one it writes (a
    // watch on its directory tells of removals at once); 0 looks at every write.
    int logFileCheck = 100;

    // The program's limits as shipped.
    static const TimeLimits &standard()
    {
        static const TimeLimits limits;
        return limits;
    }
};
