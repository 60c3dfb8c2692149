#include "ListenRelay.h"

#include "CommandHandshake.h"

namespace {

// With keep-listening the one-client session stays unused, with no listener of its own.
RelayOptions oneClientPart(RelayOptions options)
{
    options.keepListening = false;
    return options;
}

} // namespace

ListenRelay::ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing,
                         TunnelLogSink *log, QObject *parent)
    : QObject(parent), m_settings(options.withoutCredentials()), m_session(m_settings, log)
{
    m_session.setClosingBudget(&closing);
    if (options.proxyAuth.hasPassword())
        m_credentials.put(options.proxy.text(), std::nullopt, options.proxyAuth.credentials);
    m_session.setPolicy(policyFor(options, limits));
    m_session.setKeepListening(options.keepListening);
    if (options.allowAnyUser)
        m_session.setClientUsers(EventListener::ClientUsers::AnyUser);
    connect(&m_session, &TunnelSession::clientRefused, this, &ListenRelay::tellRefusal);
    connect(&m_session, &TunnelSession::listeningPaused, this, [this](quint16 port, const QString &reason) {
        Q_EMIT clientRefused(QStringLiteral("not listening on port %1 for want of descriptors (%2): clients are "
                                            "refused until connections close")
                                 .arg(port)
                                 .arg(reason));
    });
    connect(&m_session, &TunnelSession::listeningResumed, this, [this](quint16 port) {
        Q_EMIT clientRefused(QStringLiteral("listening on port %1 again").arg(port));
    });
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
    connect(&m_session, &TunnelSession::clientAccepted, this, &ListenRelay::clientAccepted);
    connect(&m_session, &TunnelSession::carriedDelivered, this, [this](bool allDelivered) {
        if (m_done)
            return;
        m_done = true;
        Q_EMIT finished(m_proxyFailed || !allDelivered ? 1 : 0, {});
    });
    connect(&m_session, &TunnelSession::tunnelUp, this, [this] { m_proxyFailed = false; });
    connect(&m_session, &TunnelSession::proxyFailed, this, [this](const QString &message) {
        m_proxyFailed = true;
        Q_EMIT proxyFailed(message);
    });
}

ListenRelay::ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing,
                         ClientTunnels::MakeLog makeLog, MemoryBudget *budget, QObject *parent)
    : ListenRelay(oneClientPart(options), limits, closing, nullptr, parent)
{
    if (!options.keepListening)
        return;
    TunnelPolicy policy = policyFor(options, limits);
    policy.memoryBudget = budget;
    policy.closingBudget = &closing;
    setUpMany(options, policy, std::move(makeLog));
}

// The command's stage for every client: the window's request, and a 407
// answered with the password kept here. With the greeting, the client sees
// the window's way.
TunnelPolicy ListenRelay::policyFor(const RelayOptions &options, const TimeLimits &limits)
{
    TimeLimits own = limits;
    own.connectTimeout = options.connectTimeoutMs;
    const QString proxyText = options.proxy.text();
    const auto makeStage = [this, plain = options.withoutCredentials(), proxyText](const ProxyEndpoint &proxy) {
        return new CommandHandshake(plain, proxy,
                                    m_credentials.find(proxyText, std::nullopt).value_or(ProxyCredentials()));
    };
    return options.raw ? TunnelPolicy::listenRaw(makeStage, options.proxyLabel(), own)
                       : TunnelPolicy::listen(makeStage, options.proxyLabel(), own);
}

void ListenRelay::setUpMany(const RelayOptions &options, const TunnelPolicy &policy, ClientTunnels::MakeLog makeLog)
{
    m_tunnels = std::make_unique<ClientTunnels>(m_settings, policy, options.maxClients, std::move(makeLog));
    if (options.allowAnyUser)
        m_tunnels->setClientUsers(EventListener::ClientUsers::AnyUser);
    connect(m_tunnels.get(), &ClientTunnels::clientRefused, this,
            [this](const ClientRefusal &owner) { tellRefusal(m_tunnels->port(), owner); });
    connect(m_tunnels.get(), &ClientTunnels::overLimit, this, [this] {
        Q_EMIT clientRefused(QStringLiteral("refused a client on port %1: %2 clients are served already (--max-clients)")
                                 .arg(m_tunnels->port())
                                 .arg(m_tunnels->maxClients()));
    });
    connect(m_tunnels.get(), &ClientTunnels::tunnelMade, this,
            [this](qint32 number, TunnelRelay *tunnel, const QString &address, quint16 port) {
                // With several tunnels at once, the line says whose it is, as
                // the log's entries and -v's lines do.
                connect(tunnel, &TunnelRelay::proxyFailed, this, [this, number](const QString &message) {
                    Q_EMIT proxyFailed(numbered(number, message));
                });
                if (!m_makeReport)
                    return;
                // The engine's own report, gone with it.
                VerboseReport *report = m_makeReport(number).release();
                report->setParent(tunnel);
                connect(tunnel, &TunnelRelay::tunnelUp, report, &VerboseReport::tunnelUp);
                connect(tunnel, &TunnelRelay::proxyFailed, report, &VerboseReport::proxyFailed);
                connect(tunnel, &TunnelRelay::ended, report, &VerboseReport::ended);
                report->clientAccepted(address, port);
            });
}

QString ListenRelay::numbered(qint32 number, const QString &line)
{
    return QStringLiteral("[%1] ").arg(number) + line;
}

void ListenRelay::tellRefusal(quint16 port, const ClientRefusal &owner)
{
    const QString serves = QStringLiteral("; --allow-any-user serves them");
    if (owner.uid) {
        Q_EMIT clientRefused(
            QStringLiteral("refused a client of another user (uid %1) on port %2").arg(*owner.uid).arg(port) + serves);
        return;
    }
    const QString why = m_unknownOwnerTold ? QString() : QStringLiteral(" (") + owner.reason + QLatin1Char(')');
    m_unknownOwnerTold = true;
    Q_EMIT clientRefused(
        QStringLiteral("refused a client on port %1 whose owner could not be found%2").arg(port).arg(why) + serves);
}

void ListenRelay::reportTo(VerboseReport &report)
{
    connect(&m_session, &TunnelSession::tunnelUp, &report, &VerboseReport::tunnelUp);
    connect(&m_session, &TunnelSession::proxyFailed, &report, &VerboseReport::proxyFailed);
    connect(&m_session, &TunnelSession::tunnelEnded, &report, &VerboseReport::ended);
    connect(this, &ListenRelay::clientAccepted, &report, &VerboseReport::clientAccepted);
}

void ListenRelay::start()
{
    if (!m_tunnels) {
        m_session.startListening(m_settings.txtListen());
        return;
    }
    if (const SocketError err = m_tunnels->listen(quint16(m_settings.txtListen().toUInt())); err) {
        m_done = true;
        Q_EMIT finished(1, QStringLiteral("cannot listen on %1: %2").arg(m_settings.txtListen(), err.description));
    }
}

void ListenRelay::stop()
{
    if (m_done)
        return;
    m_done = true;
    if (m_tunnels)
        m_tunnels->abortAll();
    else
        m_session.abortBoth();
    Q_EMIT finished(0, {});
}
