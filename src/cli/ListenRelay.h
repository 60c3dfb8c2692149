#pragma once

#include "ArgumentSettings.h"
#include "ClientTunnels.h"
#include "CredentialStore.h"
#include "MemoryBudget.h"
#include "RelayOptions.h"
#include "TimeLimits.h"
#include "TunnelLogSink.h"
#include "TunnelSession.h"
#include "VerboseReport.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The listening relay: exactly what the window does after Connect (greeting,
// CONNECT request, relay, error line), with the settings from the command line.
// It ends when it is stopped, when it can no longer listen, or (without
// keep-listening) when a client has closed first and nothing listens any more,
// once every connection it carried has delivered what it was owed or been
// given up: with status 1 if that client's proxy connection had failed or
// anything was given up (cut off with a reset). Each failure of a proxy
// connection is told on stderr as well as to the client, and so is each
// client refused as not this user's (unless --allow-any-user serves them).
//
// With keep-listening it serves up to --max-clients clients at the same time
// instead (ClientTunnels), each through a tunnel of its own, their queues
// within the process's memory budget, each logged through a sink of its own
// (makeLog); a client beyond that is reset at once and told on stderr. It
// then ends only when it is stopped or cannot listen.
class ListenRelay final : public QObject {
    Q_OBJECT
public:
    // closing: the program's closing budget, which says when everything
    // carried has been delivered.
    ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing, TunnelLogSink *log,
                QObject *parent = nullptr);
    // With keep-listening: each tunnel's log sink comes from makeLog, and
    // their queues share budget.
    ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing,
                ClientTunnels::MakeLog makeLog, MemoryBudget *budget, QObject *parent = nullptr);

    void start();
    // Ends at once (a stop signal): connections still open are reset, since
    // what they had queued can no longer be delivered.
    void stop();
    // Tells report (-v) of each accepted client and of its tunnel's events.
    void reportTo(VerboseReport &report);
    // With keep-listening: each tunnel's events go to a report of its own,
    // made for its number (its lines then begin with it).
    using MakeReport = std::function<std::unique_ptr<VerboseReport>(qint32 number)>;
    void reportEachTo(MakeReport makeReport) { m_makeReport = std::move(makeReport); }
    // A line about tunnel number's events, as every one of them reads on
    // stderr with keep-listening: "[7] ...", the number of its log entries.
    static QString numbered(qint32 number, const QString &line);

Q_SIGNALS:
    void finished(int exitCode, const QString &message);
    // A proxy connection failed; the relay goes on.
    void proxyFailed(const QString &message);
    // A client was accepted from this address and port.
    void clientAccepted(const QString &address, quint16 port);
    // A client that is not this user's was reset: one line for stderr.
    void clientRefused(const QString &message);

private:
    TunnelPolicy policyFor(const RelayOptions &options, const TimeLimits &limits);
    void tellRefusal(quint16 port, const ClientRefusal &owner);
    void setUpMany(const RelayOptions &options, const TunnelPolicy &policy, ClientTunnels::MakeLog makeLog);

    ArgumentSettings m_settings;
    // The password, kept for every later client's proxy stage.
    CredentialStore m_credentials;
    TunnelSession m_session;
    // The current client's proxy connection failed (the client was told in
    // one line; stderr is told too).
    bool m_proxyFailed = false;
    bool m_done = false;
    // Why a client's owner could not be found is told once, with the first such client.
    bool m_unknownOwnerTold = false;
    // With keep-listening: the tunnels (the session stays unused).
    std::unique_ptr<ClientTunnels> m_tunnels;
    MakeReport m_makeReport;
};
