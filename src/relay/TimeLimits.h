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

    // The program's limits as shipped.
    static const TimeLimits &standard()
    {
        static const TimeLimits limits;
        return limits;
    }
};
