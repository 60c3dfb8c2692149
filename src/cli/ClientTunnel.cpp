#include "ClientTunnel.h"

#include "TunnelMessages.h"

ClientTunnel::ClientTunnel(const TunnelSettings &settings, const TunnelPolicy &policy, QObject *parent)
    : QObject(parent), m_settings(settings), m_policy(policy), m_client(EventSocket::createTcp(this)),
      m_proxy(EventSocket::createTcp(this))
{
    m_client->setTimeLimits(policy.limits);
    m_proxy->setTimeLimits(policy.limits);
    // Their lingering closes are members of the program's closing budget.
    m_client->setClosingBudget(policy.closingBudget);
    m_proxy->setClosingBudget(policy.closingBudget);
}

// In the order one tunnel of --listen has: the greeting, the proxy
// connection begun, the client's entry.
void ClientTunnel::serve(EventListener &listener, qint32 requestId, qint32 number, std::unique_ptr<TunnelLogSink> log)
{
    m_client->carry(listener.take(requestId));
    if (m_policy.tellClient)
        m_client->sendData(TunnelMessages::greetingText());
    // The sink lives as long as the engine: through a closing pair handed
    // on, to its stop entry at the tunnel's true end.
    const std::shared_ptr<TunnelLogSink> sink(std::move(log));
    auto *tunnel = new TunnelRelay(m_settings, m_client, m_proxy, sink.get(), m_policy, this);
    m_tunnel = tunnel;
    connect(tunnel, &TunnelRelay::letGo, this, [this, tunnel] {
        if (tunnel == m_tunnel)
            letGo();
    });
    connect(tunnel, &TunnelRelay::ended, this, [this, tunnel, sink] {
        if (sink)
            sink->tunnelStopped();
        if (tunnel == m_tunnel)
            letGo();
        tunnel->deleteLater();
    });
    Q_EMIT tunnelMade(number, tunnel, m_client->remoteHostIP(), m_client->remotePort());
    tunnel->connectProxy();
    if (sink)
        sink->clientAccepted(m_client->remoteHost(), m_client->remoteHostIP(), number);
}

void ClientTunnel::abort()
{
    // Those handed on are the slot's children too.
    for (TunnelRelay *tunnel : findChildren<TunnelRelay *>(Qt::FindDirectChildrenOnly)) {
        if (tunnel->carriesClient())
            tunnel->finish(TunnelRelay::Reason::ProgramEnding);
    }
}

bool ClientTunnel::handOff()
{
    if (!m_tunnel || !m_client->peerHasEnded())
        return false;
    if (m_tunnel->proxyHasFailed()) {
        m_tunnel->finish(TunnelRelay::Reason::ClientClosedAfterProxyFailure);
        return !isBusy();
    }
    if (!m_tunnel->isOpen())
        return false;
    // Detached with this slot as their owner: their lingering closes outlive the engine.
    if (!m_tunnel->moveDetached(m_client->detach(this), *m_proxy, this))
        return false;
    letGo();
    return true;
}

// The engine goes on without the slot's sockets, or has ended.
void ClientTunnel::letGo()
{
    m_tunnel = nullptr;
    m_client->close();
    m_proxy->close();
    Q_EMIT freed();
}
