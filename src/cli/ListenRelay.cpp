#include "ListenRelay.h"

#include "CommandHandshake.h"

namespace {

// The one-client session stays unused with keep-listening, and listens on nothing of its own.
RelayOptions oneClientPart(RelayOptions options)
{
    options.keepListening = false;
    return options;
}

} // namespace

ListenRelay::ListenRelay(const RelayOptions &options, const TimeLimits &limits, TunnelLogSink *log, QObject *parent)
    : QObject(parent), m_settings(options), m_session(m_settings, log)
{
    TimeLimits own = limits;
    own.connectTimeout = options.connectTimeoutMs;
    m_session.setTimeLimits(own);
    m_session.setKeepListening(options.keepListening);
    // The command's stage for every client: the window's request, and a 407
    // answered. With the greeting, the client sees the window's way.
    m_session.setProxyStage([options] { return new CommandHandshake(options); }, !options.raw);
    m_session.relay().setLabels(QStringLiteral("client"), options.proxyLabel());
    if (options.allowAnyUser)
        m_session.setClientUsers(EventSocket::ClientUsers::AnyUser);
    connect(&m_session, &TunnelSession::clientRefused, this, &ListenRelay::tellRefusal);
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
    TunnelRelay &relay = m_session.relay();
    connect(&relay, &TunnelRelay::tunnelUp, this, [this] { m_proxyFailed = false; });
    connect(&relay, &TunnelRelay::proxyFailed, this, [this](const QString &message) {
        m_proxyFailed = true;
        Q_EMIT proxyFailed(message);
    });
}

ListenRelay::ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClientTunnels::MakeLog makeLog,
                         MemoryBudget *budget, QObject *parent)
    : ListenRelay(oneClientPart(options), limits, nullptr, parent)
{
    if (options.keepListening)
        setUpMany(options, limits, std::move(makeLog), budget);
}

void ListenRelay::setUpMany(const RelayOptions &options, const TimeLimits &limits, ClientTunnels::MakeLog makeLog,
                            MemoryBudget *budget)
{
    ClientTunnel::Setup setup;
    setup.limits = limits;
    setup.limits.connectTimeout = options.connectTimeoutMs;
    setup.makeStage = [options] { return new CommandHandshake(options); };
    setup.greeting = !options.raw;
    setup.proxyLabel = options.proxyLabel();
    setup.budget = budget;
    m_tunnels = std::make_unique<ClientTunnels>(m_settings, setup, options.maxClients, std::move(makeLog));
    if (options.allowAnyUser)
        m_tunnels->setClientUsers(EventSocket::ClientUsers::AnyUser);
    connect(m_tunnels.get(), &ClientTunnels::clientRefused, this,
            [this](const ClientOwner::Answer &owner) { tellRefusal(m_tunnels->port(), owner); });
    connect(m_tunnels.get(), &ClientTunnels::overLimit, this, [this] {
        Q_EMIT clientRefused(QStringLiteral("refused a client on port %1: %2 clients are served already (--max-clients)")
                                 .arg(m_tunnels->port())
                                 .arg(m_tunnels->maxClients()));
    });
    connect(m_tunnels.get(), &ClientTunnels::slotMade, this, [this](ClientTunnel *slot) {
        connect(&slot->relay(), &TunnelRelay::proxyFailed, this, &ListenRelay::proxyFailed);
        if (!m_makeReport)
            return;
        std::unique_ptr<VerboseReport> report = m_makeReport([slot] { return slot->number(); });
        report->watch(slot->relay());
        connect(slot, &ClientTunnel::clientAccepted, report.get(), &VerboseReport::clientAccepted);
        report->setParent(slot);
        report.release();
    });
}

void ListenRelay::tellRefusal(quint16 port, const ClientOwner::Answer &owner)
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

void ListenRelay::reportEachTo(MakeReport makeReport)
{
    m_makeReport = std::move(makeReport);
}

void ListenRelay::reportTo(VerboseReport &report)
{
    report.watch(m_session.relay());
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
