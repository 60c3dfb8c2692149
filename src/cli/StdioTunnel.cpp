#include "StdioTunnel.h"

#include "NullTunnelLog.h"
#include "CommandHandshake.h"

StdioTunnel::StdioTunnel(const RelayOptions &options, const TimeLimits &limits, TunnelLogSink *log, int inFd,
                         int outFd, QObject *parent)
    : StdioTunnel(options, limits, log, inFd, outFd, EventSocket::createTcp(), parent)
{
}

StdioTunnel::StdioTunnel(const RelayOptions &options, const TimeLimits &limits, TunnelLogSink *log, int inFd,
                         int outFd, EventSocket *proxy, QObject *parent)
    : QObject(parent), m_settings(options.withoutCredentials()), m_limits(limits), m_log(log ? log : &NullTunnelLog::instance()),
      m_proxy(proxy), m_stdio(inFd, outFd), m_relay(m_settings, &m_stdio, proxy, m_log)
{
    m_proxy->setParent(this);
    // Standard input has no silence rule: the tunnel lasts until the proxy side ends it.
    m_limits.halfCloseSilence = -1;
    m_relay.setTimeLimits(m_limits);
    const QString proxyText = options.proxy.text();
    if (options.proxyAuth.hasPassword())
        m_credentials.put(proxyText, std::nullopt, options.proxyAuth.credentials);
    m_relay.setProxyStage([this, plain = options.withoutCredentials(), proxyText] {
        return new CommandHandshake(plain, m_credentials.take(proxyText, std::nullopt).value_or(ProxyCredentials()));
    });
    // What arrived before a failure still goes to stdout first.
    m_relay.setClientEndingOnProxyFailure(ByteChannel::Ending::Graceful);
    m_relay.setDeliverBeforeClosing(true);
    // The proxy side may end first: standard output then ends, while what
    // standard input still brings goes on to the proxy until its end.
    m_relay.setCarryOnAfterProxyEnd(true);
    m_relay.setLabels(QStringLiteral("standard output"), options.proxyLabel());
    connect(&m_relay, &TunnelRelay::ended, this, &StdioTunnel::onEnded);
}

void StdioTunnel::start()
{
    m_stdio.start();
    m_proxy->setTimeLimits(m_limits);
    m_relay.connectProxy();
}

void StdioTunnel::stop()
{
    // Nothing more is delivered: both sides end now.
    if (!m_done)
        m_relay.finish(TunnelRelay::Reason::ProgramEnding);
}

void StdioTunnel::onEnded(TunnelRelay::Reason reason, const QString &message)
{
    if (std::exchange(m_done, true))
        return;
    switch (reason) {
    case TunnelRelay::Reason::ProxyClosed:
    case TunnelRelay::Reason::ClientClosed:
        m_log->tunnelStopped();
        Q_EMIT finished(0, {});
        return;
    case TunnelRelay::Reason::Stopped:
    case TunnelRelay::Reason::ClientFailed:
    case TunnelRelay::Reason::ProxyFailed:
    case TunnelRelay::Reason::ClientClosedAfterProxyFailure:
    case TunnelRelay::Reason::HalfCloseSilence:
    case TunnelRelay::Reason::GivenUp:
    case TunnelRelay::Reason::ProgramEnding:
        Q_EMIT finished(1, message);
        return;
    }
}
