#pragma once

#include <QObject>

// How the connections of the process that are closing on their own
// (LingeringClose) are doing: how many still close, and how many were given
// up with a reset instead of delivering. A program that must not end before
// everything it carried was delivered waits for allEnded() (its exit status
// then says whether anything was given up).
class ClosingTally final : public QObject {
    Q_OBJECT
public:
    static ClosingTally &instance();

    // A closing connection began.
    void begun() { ++m_open; }
    // It ended: delivered everything, or was given up with a reset.
    void ended(bool delivered);

    int open() const { return m_open; }
    int givenUp() const { return m_givenUp; }

Q_SIGNALS:
    // The last closing connection ended (raised from the event loop).
    void allEnded();

private:
    ClosingTally() = default;

    int m_open = 0;
    int m_givenUp = 0;
};
