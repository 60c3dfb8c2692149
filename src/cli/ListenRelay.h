#pragma once

#include "ArgumentSettings.h"
#include "RelayOptions.h"
#include "TunnelLogSink.h"
#include "TunnelSession.h"

#include <QObject>
#include <QString>

// The listening relay: exactly what the window does after Connect (greeting,
// CONNECT request, relay, error line), with the settings from the command line.
// It ends when it is stopped, when it can no longer listen, or (without
// keep-listening) when a client has closed first and nothing listens any more.
class ListenRelay final : public QObject {
    Q_OBJECT
public:
    ListenRelay(const RelayOptions &options, TunnelLogSink *log, QObject *parent = nullptr);

    void start();
    // Ends at once (a stop signal): connections still open are reset, since
    // what they had queued can no longer be delivered.
    void stop();

    TunnelSession &session() { return m_session; }

Q_SIGNALS:
    void finished(int exitCode, const QString &message);

private:
    ArgumentSettings m_settings;
    TunnelSession m_session;
    bool m_done = false;
};
