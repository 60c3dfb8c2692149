#include "ListenRelay.h"

ListenRelay::ListenRelay(const RelayOptions &options, const TimeLimits &limits, TunnelLogSink *log, QObject *parent)
    : QObject(parent), m_settings(options), m_session(m_settings, log)
{
    TimeLimits own = limits;
    own.connectTimeout = options.connectTimeoutMs;
    m_session.setTimeLimits(own);
    m_session.setKeepListening(options.keepListening);
    m_session.setPlainForwarding(options.raw);
    m_session.relay().setLabels(QStringLiteral("client"), options.proxyLabel());
    connect(&m_session, &TunnelSession::listeningFailed, this, [this](const QString &port, const QString &reason) {
        if (m_done)
            return;
        m_done = true;
        Q_EMIT finished(1, QStringLiteral("cannot listen on %1: %2").arg(port, reason));
    });
    // Without --keep-listening, a client that closed first ends the service, as
    // in the window; a program with nothing to listen on has nothing left to do
    // once what it carried has been delivered (a reply still queued for a
    // half-closed client, a closing pair) or given up.
    // Queued: a proxy failure that ends the service reaches the slots below first.
    connect(
        &m_session, &TunnelSession::serviceEnded, this,
        [this] {
            if (!m_done)
                m_session.awaitClosing();
        },
        Qt::QueuedConnection);
    connect(&m_session, &TunnelSession::carriedDelivered, this, [this](bool allDelivered) {
        if (m_done)
            return;
        m_done = true;
        Q_EMIT finished(m_proxyFailed || !allDelivered ? 1 : 0, {});
    });
    TunnelRelay &relay = m_session.relay();
    connect(&relay, &TunnelRelay::tunnelUp, this, [this] { m_proxyFailed = false; });
    connect(&relay, &TunnelRelay::proxyFailed, this, [this](const QString &message) {
        m_proxyFailed = true;
        Q_EMIT proxyFailed(message);
    });
}

void ListenRelay::start()
{
    m_session.startListening(m_settings.txtListen());
}

void ListenRelay::stop()
{
    if (m_done)
        return;
    m_done = true;
    m_session.abortBoth();
    Q_EMIT finished(0, {});
}
