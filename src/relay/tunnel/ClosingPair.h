#pragma once

#include "ClosingBudget.h"
#include "TimeLimits.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class EventSocket;
class TunnelRelay;

// A tunnel whose first side has ended (the proxy side; with --keep-listening
// also the client, whose slot is freed for the next one), carried on by a
// TunnelRelay of its own, as one member of the process's closing budget: what it holds is what
// is queued for either peer plus what their kernels have not yet seen
// acknowledged, and its progress is what both peers have acknowledged (the
// client taking its reply, the proxy taking the client's further bytes).
// Given up, the pair ends both connections with a reset. It leaves the budget
// when its relay ends, however that comes. A child of the relay. It looks at
// its peers and keeps the budget by the limits it is given.
class ClosingPair final : public QObject, public ClosingBudget::Member {
    Q_OBJECT
public:
    ClosingPair(TunnelRelay *relay, EventSocket *client, EventSocket *proxy, const TimeLimits &limits);
    ~ClosingPair() override;

    qint64 heldBytes() const override;
    qint64 acknowledgedBytes() const override;
    void giveUp() override;

private:
    void leave();

    TunnelRelay *m_relay;
    QPointer<EventSocket> m_client;
    QPointer<EventSocket> m_proxy;
    TimeLimits m_limits;
    QTimer m_progressTimer;
    bool m_member = true;
};
