#include "ClosingTally.h"

ClosingTally &ClosingTally::instance()
{
    static ClosingTally tally;
    return tally;
}

void ClosingTally::ended(bool delivered)
{
    if (!delivered)
        ++m_givenUp;
    if (m_open > 0 && --m_open == 0)
        // Queued: it ends inside a close's own handler, which is not through yet.
        QMetaObject::invokeMethod(
            this, [this] {
                if (m_open == 0)
                    Q_EMIT allEnded();
            },
            Qt::QueuedConnection);
}
