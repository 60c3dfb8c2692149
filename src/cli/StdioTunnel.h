#pragma once

#include "ArgumentSettings.h"
#include "CredentialStore.h"
#include "EventSocket.h"
#include "RelayOptions.h"
#include "StdioChannel.h"
#include "TimeLimits.h"
#include "TunnelLogSink.h"
#include "TunnelRelay.h"
#include "VerboseReport.h"

#include <QObject>
#include <QString>

// One tunnel between the program's standard input and output and the
// destination, for a program on the other end such as ssh's ProxyCommand:
//
//   stdin ──► StdioTunnel ──► proxy ──► destination
//   stdout ◄──────────────────┘
//
// The wiring of the relay engine for that case: the client is the standard
// input/output pair, the proxy's answer is read by the engine's proxy stage
// (status 200 goes on silently; anything after the answer is the
// destination's and goes to stdout), and the program itself delivers what is
// queued before it ends. Exit status 0 when the proxy side ended the tunnel
// and everything was delivered; 1 with a message when the proxy failed or
// refused, a stream broke, the drain stalled, or a stop signal came.
class StdioTunnel final : public QObject {
    Q_OBJECT
public:
    // With a real socket for the proxy connection.
    // closing: the program's closing budget, which the proxy connection's close joins.
    StdioTunnel(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing, TunnelLogSink *log,
                int inFd, int outFd, QObject *parent = nullptr);
    // With the given proxy socket, which the tunnel takes over as its child.
    StdioTunnel(const RelayOptions &options, const TimeLimits &limits, ClosingBudget &closing, TunnelLogSink *log,
                int inFd, int outFd, EventSocket *proxy, QObject *parent = nullptr);

    void start();
    // Ends at once (a stop signal): the proxy connection is reset and the exit status is 1.
    void stop();

    // Tells report (-v) of the tunnel's events.
    void reportTo(VerboseReport &report);

Q_SIGNALS:
    // Raised once; message is empty when there is nothing to tell.
    void finished(int exitCode, const QString &message);

private:
    void onEnded(const TunnelEnd &end);

    ArgumentSettings m_settings;
    // The password until the proxy stage takes it: after that nothing here
    // holds it, the tunnel needs it no more.
    CredentialStore m_credentials;
    TunnelLogSink *m_log;
    EventSocket *m_proxy;
    StdioChannel m_stdio;
    TunnelRelay m_relay;
    bool m_done = false;
};
