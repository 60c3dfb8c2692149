#include "ClientTunnels.h"

ClientTunnels::ClientTunnels(const TunnelSettings &settings, const TunnelPolicy &policy, int maxClients, MakeLog makeLog,
                             QObject *parent)
    : QObject(parent), m_settings(settings), m_policy(policy), m_maxClients(maxClients), m_makeLog(std::move(makeLog)),
      m_listener(EventListener::createTcp(this))
{
    m_listener->setTimeLimits(policy.limits);
    connect(m_listener, &EventListener::connectionRequest, this, &ClientTunnels::onConnectionRequest);
    connect(m_listener, &EventListener::clientRefused, this, &ClientTunnels::clientRefused);
}

SocketError ClientTunnels::listen(quint16 port)
{
    m_listener->setLocalPort(port);
    return m_listener->listen();
}

void ClientTunnels::abortAll()
{
    m_listener->close();
    for (ClientTunnel *slot : std::as_const(m_slots))
        slot->abort();
}

ClientTunnel *ClientTunnels::freeSlot()
{
    if (!m_free.isEmpty())
        return m_free.takeLast();
    if (m_slots.size() >= m_maxClients) {
        // A client that has ended its stream frees its slot; its pair goes on by itself.
        for (ClientTunnel *slot : std::as_const(m_slots)) {
            if (slot->handOff())
                return m_free.isEmpty() ? nullptr : m_free.takeLast();
        }
        return nullptr;
    }
    auto *slot = new ClientTunnel(m_settings, m_policy, this);
    m_slots.append(slot);
    connect(slot, &ClientTunnel::freed, this, [this, slot] { m_free.append(slot); });
    connect(slot, &ClientTunnel::tunnelMade, this, &ClientTunnels::tunnelMade);
    return slot;
}

void ClientTunnels::onConnectionRequest(qint32 requestId)
{
    ClientTunnel *slot = freeSlot();
    if (!slot) {
        // Turned away before anything is read, sent or logged.
        m_listener->refuse(requestId);
        Q_EMIT overLimit();
        return;
    }
    const qint32 number = ++m_lastNumber;
    slot->serve(*m_listener, requestId, number, m_makeLog ? m_makeLog(number) : nullptr);
}
