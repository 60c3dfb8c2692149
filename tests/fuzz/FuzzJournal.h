#pragma once

#include <QString>
#include <QtGlobal>

// The last steps of the current input, kept so that a violated invariant can
// show how the session got there. Entries are literals plus one number, so
// recording costs no formatting on the hot path.
class FuzzJournal {
public:
    static void clear();
    // Also prints every step as it is noted (for reading a reproducer's run).
    static void setEcho(bool echo);
    static void note(const char *who, const char *what, qint64 value = 0);
    // Prints what went wrong and the recent steps, then aborts, so that
    // libFuzzer keeps the input as a crash.
    [[noreturn]] static void fail(const QString &what);
    // Aborts unless condition holds.
    static void check(bool condition, const char *what)
    {
        if (!condition)
            fail(QString::fromLatin1(what));
    }
};
