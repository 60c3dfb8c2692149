#include "MemoryBudget.h"

MemoryBudget::MemoryBudget(const Limits &limits) : m_limits(limits)
{
    Q_ASSERT(limits.floor > limits.readSize && limits.cap >= limits.floor);
}

MemoryBudget::Queue::Queue(MemoryBudget *budget)
    : m_budget(budget), m_alone{standard().cap, standard().cap, standard().readSize, 0}
{
    setCharge(charge());
}

MemoryBudget::Queue::~Queue()
{
    if (m_budget)
        m_budget->m_poolInUse -= m_poolPart;
}

const MemoryBudget::Limits &MemoryBudget::Queue::limits() const
{
    return m_budget ? m_budget->m_limits : m_alone;
}

qint64 MemoryBudget::Queue::poolPart(qint64 charge) const
{
    return qMax<qint64>(0, charge - limits().floor);
}

// The floor is the queue's own; beyond it, what the pool has left besides
// this queue's own part, never past the cap.
bool MemoryBudget::Queue::fits(qint64 charge) const
{
    const Limits &l = limits();
    if (charge <= l.floor)
        return true;
    if (charge > l.cap || !m_budget)
        return false;
    return m_budget->m_poolInUse - m_poolPart + poolPart(charge) <= l.pool;
}

void MemoryBudget::Queue::setCharge(qint64 charge)
{
    const qint64 part = poolPart(charge);
    if (m_budget)
        m_budget->m_poolInUse += part - m_poolPart;
    m_poolPart = part;
}

bool MemoryBudget::Queue::update(qint64 queued)
{
    m_queued = queued;
    const qint64 readAhead = queued + limits().readSize;
    if (m_reading && !fits(readAhead)) {
        m_reading = false;
        // As a tunnel alone always has: again at a quarter of the most it reads to.
        m_resumeAt = qMin(queued, limits().cap - limits().readSize) / 4;
    } else if (!m_reading && queued <= m_resumeAt && fits(readAhead)) {
        m_reading = true;
    }
    setCharge(charge());
    return m_reading;
}
