#include "ClientTunnels.h"

ClientTunnels::ClientTunnels(const TunnelSettings &settings, const ClientTunnel::Setup &setup, int maxClients,
                             MakeLog makeLog, QObject *parent)
    : QObject(parent), m_settings(settings), m_setup(setup), m_maxClients(maxClients), m_makeLog(std::move(makeLog)),
      m_listener(EventSocket::createTcp(this))
{
    m_listener->setTimeLimits(setup.limits);
    connect(m_listener, &EventSocket::connectionRequest, this, &ClientTunnels::onConnectionRequest);
    connect(m_listener, &EventSocket::clientRefused, this, &ClientTunnels::clientRefused);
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

int ClientTunnels::busyCount() const
{
    return int(m_slots.size() - m_free.size());
}

ClientTunnel *ClientTunnels::freeSlot()
{
    if (!m_free.isEmpty())
        return m_free.takeLast();
    if (m_slots.size() >= m_maxClients)
        return nullptr;
    auto *slot = new ClientTunnel(m_settings, m_setup, this);
    m_slots.append(slot);
    connect(slot, &ClientTunnel::freed, this, [this, slot] { m_free.append(slot); });
    connect(slot, &ClientTunnel::clientAccepted, this, [this, slot](const QString &address, quint16 port) {
        Q_EMIT clientAccepted(slot->number(), address, port);
    });
    Q_EMIT slotMade(slot);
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
