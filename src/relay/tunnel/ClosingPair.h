#pragma once

#include "ClosingBudget.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class EventSocket;
class TunnelRelay;

// A tunnel whose first side has ended (the proxy side; with --keep-listening
// also the client, whose slot is freed for the next one), carried on by its
// engine apart from the owner's sockets, as one member of the program's
// closing budget: what it holds is what is queued for either peer plus what
// their kernels have not yet seen acknowledged, and its progress is what both
// peers have acknowledged (the client taking its reply, the proxy taking the
// client's further bytes). Given up, its engine ends both connections with a
// reset. It leaves the budget when its engine's tunnel ends, however that
// comes, delivered or not. A child of the engine.
class ClosingPair final : public QObject, public ClosingBudget::Member {
    Q_OBJECT
public:
    ClosingPair(TunnelRelay *relay, EventSocket *client, EventSocket *proxy, ClosingBudget &budget);
    ~ClosingPair() override;

    qint64 heldBytes() const override;
    qint64 acknowledgedBytes() const override;
    void giveUp() override;

private:
    void leave(bool delivered);

    TunnelRelay *m_relay;
    QPointer<EventSocket> m_client;
    QPointer<EventSocket> m_proxy;
    QPointer<ClosingBudget> m_budget;
    QTimer m_progressTimer;
    bool m_member = true;
};
