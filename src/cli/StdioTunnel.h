#pragma once

#include "DescriptorReader.h"
#include "DescriptorWriter.h"
#include "EventSocket.h"
#include "ProxyAnswer.h"
#include "RelayOptions.h"
#include "TunnelLogSink.h"
#include "TunnelSession.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

// One tunnel between the program's standard input and output and the
// destination, for a program on the other end such as ssh's ProxyCommand:
//
//   stdin ──► StdioTunnel ──► proxy ──► destination
//   stdout ◄──────────────────┘
//
// Unlike the listening relay it writes no greeting and reads the proxy's
// answer itself: status 200 goes on silently (the answer's header is consumed,
// anything after it is the destination's and goes to stdout); any other answer,
// or a proxy that fails, ends the tunnel with a message and exit status 1.
// Input that arrives before the proxy connection is up is held and sent right
// after the CONNECT request, as the window does.
//
// End of input is passed on to the proxy (half-close) once the tunnel is open;
// the tunnel ends when the proxy side ends, after everything it sent has been
// written to stdout and everything read from stdin has left for the proxy.
// Memory is bounded: a side is not read while its peer has more than
// HighWaterMark bytes queued, until that queue falls to LowWaterMark.
class StdioTunnel final : public QObject {
    Q_OBJECT
public:
    // The window's flow-control marks.
    static constexpr qint64 HighWaterMark = TunnelSession::HighWaterMark;
    static constexpr qint64 LowWaterMark = TunnelSession::LowWaterMark;
    // After the tunnel has ended: how long queued bytes may make no progress.
    static constexpr int DrainStallTimeout = 60 * 1000;

    // With a real socket for the proxy connection.
    StdioTunnel(const RelayOptions &options, TunnelLogSink *log, int inFd, int outFd, QObject *parent = nullptr);
    // With the given proxy socket, which the tunnel takes over as its child.
    StdioTunnel(const RelayOptions &options, TunnelLogSink *log, int inFd, int outFd, EventSocket *proxy,
                QObject *parent = nullptr);

    void start();
    // Ends at once (a stop signal): the proxy connection is reset and the exit status is 1.
    void stop();

Q_SIGNALS:
    // Raised once; message is empty when there is nothing to tell.
    void finished(int exitCode, const QString &message);

private:
    enum class Stage { Connecting, Answering, Open, Draining, Done };

    void onInput(const QByteArray &data);
    void onInputEnded();
    void onProxyConnected();
    void onProxyData();
    void onProxyClosed();
    void onProxyError(const QString &description);
    void onOutputProgress(qint64 stillQueued);
    void onOutputFailed(int error);
    void onProxyProgress(qint64 stillQueued);
    // Progress while draining keeps the drain going (and may end it): true
    // then; flow control has nothing to resume any more.
    bool drainProgressed();

    void writeOutput(const QByteArray &data);
    void passOnInputEnd();
    // The tunnel is over: finish once the queues have drained.
    void drainThenFinish(int exitCode, const QString &message);
    void finishIfDrained();
    void onDrainStalled();
    void fail(const QString &message);
    void finish(int exitCode, const QString &message);

    RelayOptions m_options;
    TunnelLogSink *m_log;
    EventSocket *m_proxy;
    DescriptorReader m_input;
    DescriptorWriter m_output;
    ProxyAnswer m_answer;
    Stage m_stage = Stage::Connecting;
    QByteArray m_held;
    bool m_inputEnded = false;
    bool m_proxyFailed = false;
    int m_exitCode = 0;
    QString m_message;
    QTimer m_connectTimer;
    QTimer m_drainTimer;
};
