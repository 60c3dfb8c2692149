/*
 * Wraps each socket its listener accepts in a StandInConnection with the current script, and
 * answers questions about connections by their order of arrival.
 */
#include "ProxyStandIn.h"

#include "LoopbackSocket.h"

ProxyStandIn::ProxyStandIn(const StandInScript &script, QObject *parent)
    : QObject(parent), m_script(script)
{
    connect(&m_listener, &LoopbackListener::accepted, this, [this](LoopbackSocket *socket) {
        // Appended before accepted() is emitted, so a slot can already query the new connection.
        m_connections.append(new StandInConnection(socket, m_script, this));
        Q_EMIT accepted();
    });
}

StandInConnection *ProxyStandIn::connection(int i) const
{
    // Null for an index not reached yet or a connection already deleted; the queries below then
    // answer empty or false.
    return i >= 0 && i < m_connections.size() ? m_connections.at(i).data() : nullptr;
}

QByteArray ProxyStandIn::request(int i) const
{
    const StandInConnection *c = connection(i);
    return c ? c->request() : QByteArray();
}

QByteArray ProxyStandIn::received(int i) const
{
    const StandInConnection *c = connection(i);
    return c ? c->received() : QByteArray();
}

bool ProxyStandIn::isRefused(int i) const
{
    const StandInConnection *c = connection(i);
    return c && c->isRefused();
}

bool ProxyStandIn::clientEnded(int i) const
{
    const StandInConnection *c = connection(i);
    return c && c->clientEnded();
}

bool ProxyStandIn::isFinished(int i) const
{
    const StandInConnection *c = connection(i);
    return c && c->isFinished();
}
