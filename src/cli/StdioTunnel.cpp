#include "StdioTunnel.h"

#include "NullTunnelLog.h"
#include "CommandHandshake.h"
#include "ReasonTable.h"

StdioTunnel::StdioTunnel(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing,
                         TunnelLogSink *log, int inFd, int outFd, QObject *parent)
    : StdioTunnel(options, limits, closing, log, inFd, outFd, EventSocket::createTcp(), parent)
{
}

StdioTunnel::StdioTunnel(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing,
                         TunnelLogSink *log, int inFd, int outFd, EventSocket *proxy, QObject *parent)
    : QObject(parent), m_settings(options.withoutCredentials()), m_log(log ? log : &NullTunnelLog::instance()),
      m_proxy(proxy), m_stdio(inFd, outFd),
      m_relay(m_settings, &m_stdio, proxy, m_log,
              TunnelPolicy::stdio(
                  [this, plain = options.withoutCredentials(), proxyText = options.proxy.text()](
                      const ProxyEndpoint &endpoint) {
                      return new CommandHandshake(
                          plain, endpoint, m_credentials.take(proxyText, std::nullopt).value_or(ProxyCredentials()));
                  },
                  options.proxyLabel(), limits))
{
    m_proxy->setParent(this);
    m_proxy->setClosingBudget(&closing);
    if (options.proxyAuth.hasPassword())
        m_credentials.put(options.proxy.text(), std::nullopt, options.proxyAuth.credentials);
    connect(&m_relay, &TunnelRelay::ended, this, &StdioTunnel::onEnded);
}

void StdioTunnel::start()
{
    m_stdio.start();
    m_proxy->setTimeLimits(m_relay.policy().limits);
    m_relay.connectProxy();
}

void StdioTunnel::stop()
{
    if (m_done)
        return;
    // Nothing more is delivered: both sides end now. Before the tunnel began
    // there is no end to tell: the stop is the end.
    const bool carrying = m_relay.carriesClient();
    m_relay.finish(TunnelRelay::Reason::ProgramEnding);
    if (!carrying && !std::exchange(m_done, true))
        Q_EMIT finished(1, {});
}

void StdioTunnel::onEnded(const TunnelEnd &end)
{
    if (std::exchange(m_done, true))
        return;
    const bool delivered = ReasonTable::of(end.reason).delivered;
    if (ReasonTable::logsStop(end.reason, m_relay.policy()))
        m_log->tunnelStopped();
    Q_EMIT finished(delivered ? 0 : 1, delivered ? QString() : end.message);
}

void StdioTunnel::reportTo(VerboseReport &report)
{
    connect(&m_relay, &TunnelRelay::tunnelUp, &report, &VerboseReport::tunnelUp);
    connect(&m_relay, &TunnelRelay::proxyFailed, &report, &VerboseReport::proxyFailed);
    connect(&m_relay, &TunnelRelay::ended, &report, &VerboseReport::ended);
}
