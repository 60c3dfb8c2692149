#include "ClientTunnel.h"

#include "NullTunnelLog.h"
#include "TunnelMessages.h"

ClientTunnel::ClientTunnel(const TunnelSettings &settings, const Setup &setup, QObject *parent)
    : QObject(parent), m_client(EventSocket::createTcp(this)), m_proxy(EventSocket::createTcp(this)),
      m_relay(settings, m_client, m_proxy, nullptr)
{
    m_client->setTimeLimits(setup.limits);
    m_proxy->setTimeLimits(setup.limits);
    m_relay.setTimeLimits(setup.limits);
    m_relay.setMemoryBudget(setup.budget);
    // The command's way for every client, as TunnelSession sets it for one.
    m_relay.setProxyStage(setup.makeStage);
    m_relay.setTellClient(setup.greeting);
    m_relay.setClientEndingOnProxyFailure(ByteChannel::Ending::Abort);
    m_relay.setLabels(QStringLiteral("client"), setup.proxyLabel);
    // After the proxy side's end the pair goes on here, a closing pair that
    // keeps its slot until the client has ended too.
    m_relay.setCarryOnAfterProxyEnd(true);
    m_greeting = setup.greeting;
    connect(&m_relay, &TunnelRelay::ended, this, &ClientTunnel::onEnded);
}

// In the order one tunnel of --listen has: the greeting, the proxy
// connection begun, the client's entry.
void ClientTunnel::serve(EventSocket &listener, qint32 requestId, qint32 number, std::unique_ptr<TunnelLogSink> log)
{
    m_number = number;
    m_log = std::move(log);
    m_relay.setLog(m_log.get());
    m_client->acceptFrom(listener, requestId);
    if (m_greeting)
        m_client->sendData(TunnelMessages::greetingText());
    m_relay.connectProxy();
    if (m_log)
        m_log->clientAccepted(m_client->remoteHost(), m_client->remoteHostIP(), number);
    Q_EMIT clientAccepted(m_client->remoteHostIP(), m_client->remotePort());
}

void ClientTunnel::abort()
{
    if (isBusy())
        m_relay.finish(TunnelRelay::Reason::ProgramEnding);
}

// Every end of the tunnel closes its log: its stop entry is written whatever
// the cause. The engine raises this after its last log moment.
void ClientTunnel::onEnded()
{
    if (isBusy())
        return;
    if (m_log) {
        m_log->tunnelStopped();
        m_relay.setLog(nullptr);
        m_log.reset();
    }
    Q_EMIT freed();
}
