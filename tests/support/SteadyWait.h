#pragma once

#include <QElapsedTimer>
#include <QTest>

// Waits for a flow to come to a stop: until value() has not changed for
// stillMs, at most limitMs in all; true if it stopped. For a sender that a
// full path must hold back (a relay that stops reading, a peer that reads
// nothing): the wait ends as soon as the flow has stood still that long,
// rather than after a fixed time, and a flow that only slows down never counts
// as stopped. stillMs must be longer than the pauses of a live flow.
class SteadyWait {
public:
    template <typename Value>
    [[nodiscard]] static bool until(Value value, int stillMs, int limitMs)
    {
        auto last = value();
        QElapsedTimer unchanged;
        unchanged.start();
        return QTest::qWaitFor(
            [&] {
                const auto now = value();
                if (now != last) {
                    last = now;
                    unchanged.restart();
                }
                return unchanged.elapsed() >= stillMs;
            },
            limitMs);
    }
};
