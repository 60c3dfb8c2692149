#include "ClosingPair.h"

#include "EventSocket.h"
#include "ReasonTable.h"
#include "TunnelRelay.h"

ClosingPair::ClosingPair(TunnelRelay *relay, EventSocket *client, EventSocket *proxy, ClosingBudget &budget)
    : QObject(relay), m_relay(relay), m_client(client), m_proxy(proxy), m_budget(&budget)
{
    m_progressTimer.setInterval(budget.limits().progressCheck);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] {
        if (m_budget)
            m_budget->look(this);
    });
    m_progressTimer.start();
    connect(relay, &TunnelRelay::ended, this,
            [this](const TunnelEnd &end) { leave(!ReasonTable::of(end.reason).cutOff); });
    budget.join(this);
    // From the loop, as a lingering close begins: whatever the session does
    // in the step that made the pair is done before any member is given up.
    QTimer::singleShot(0, this, [this] {
        if (m_budget)
            m_budget->keepWithinBudget();
    });
}

ClosingPair::~ClosingPair()
{
    leave(heldBytes() == 0);
}

qint64 ClosingPair::heldBytes() const
{
    return (m_client ? m_client->unacknowledgedBytes() : 0) + (m_proxy ? m_proxy->unacknowledgedBytes() : 0);
}

qint64 ClosingPair::acknowledgedBytes() const
{
    return (m_client ? m_client->acknowledgedBytes() : 0) + (m_proxy ? m_proxy->acknowledgedBytes() : 0);
}

void ClosingPair::giveUp()
{
    leave(false);
    m_relay->finish(TunnelRelay::Reason::GivenUp);
}

void ClosingPair::leave(bool delivered)
{
    if (!std::exchange(m_member, false))
        return;
    m_progressTimer.stop();
    if (m_budget)
        m_budget->leave(this, delivered);
}
