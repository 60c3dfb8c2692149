#include "ClosingPair.h"

#include "EventSocket.h"
#include "TunnelRelay.h"

ClosingPair::ClosingPair(TunnelRelay *relay, EventSocket *client, EventSocket *proxy, const TimeLimits &limits)
    : QObject(relay), m_relay(relay), m_client(client), m_proxy(proxy), m_limits(limits)
{
    m_progressTimer.setInterval(m_limits.progressCheck);
    connect(&m_progressTimer, &QTimer::timeout, this, [this] { ClosingBudget::look(this); });
    m_progressTimer.start();
    connect(relay, &TunnelRelay::ended, this, &ClosingPair::leave);
    ClosingBudget::join(this);
    // From the loop, as a lingering close begins: whatever the session does
    // in the step that made the pair is done before any member is given up.
    QTimer::singleShot(0, this, [this] { ClosingBudget::keepWithinBudget(m_limits); });
}

ClosingPair::~ClosingPair()
{
    leave();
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
    leave();
    m_relay->finish(TunnelRelay::Reason::GivenUp);
}

void ClosingPair::leave()
{
    if (!std::exchange(m_member, false))
        return;
    m_progressTimer.stop();
    ClosingBudget::leave(this);
}
