#pragma once

#include "ArgumentSettings.h"
#include "CredentialStore.h"
#include "RelayOptions.h"
#include "TimeLimits.h"
#include "TunnelLogSink.h"
#include "TunnelSession.h"
#include "VerboseReport.h"

#include <QObject>
#include <QString>

// The listening relay: exactly what the window does after Connect (greeting,
// CONNECT request, relay, error line), with the settings from the command line.
// It ends when it is stopped, when it can no longer listen, or (without
// keep-listening) when a client has closed first and nothing listens any more,
// once every connection it carried has delivered what it was owed or been
// given up: with status 1 if that client's proxy connection had failed or
// anything was given up (cut off with a reset). Each failure of a proxy
// connection is told on stderr as well as to the client, and so is each
// client refused as not this user's (unless --allow-any-user serves them).
class ListenRelay final : public QObject {
    Q_OBJECT
public:
    // closing: the program's closing budget, which says when everything
    // carried has been delivered.
    ListenRelay(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing, TunnelLogSink *log,
                QObject *parent = nullptr);

    void start();
    // Ends at once (a stop signal): connections still open are reset, since
    // what they had queued can no longer be delivered.
    void stop();
    // Tells report (-v) of each accepted client and of its tunnel's events.
    void reportTo(VerboseReport &report);

Q_SIGNALS:
    void finished(int exitCode, const QString &message);
    // A proxy connection failed; the relay goes on.
    void proxyFailed(const QString &message);
    // A client was accepted from this address and port.
    void clientAccepted(const QString &address, quint16 port);
    // A client that is not this user's was reset: one line for stderr.
    void clientRefused(const QString &message);

private:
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
};
