#include "StdioTunnel.h"

#include "NullTunnelLog.h"
#include "PosixEventSocket.h"
#include "TunnelMessages.h"

#include <cstring>
#include <utility>

StdioTunnel::StdioTunnel(const RelayOptions &options, TunnelLogSink *log, int inFd, int outFd, QObject *parent)
    : StdioTunnel(options, log, inFd, outFd, new PosixEventSocket, parent)
{
}

StdioTunnel::StdioTunnel(const RelayOptions &options, TunnelLogSink *log, int inFd, int outFd, EventSocket *proxy,
                         QObject *parent)
    : QObject(parent), m_options(options), m_log(log ? log : &NullTunnelLog::instance()), m_proxy(proxy),
      m_input(inFd), m_output(outFd)
{
    m_proxy->setParent(this);
    m_input.setParent(this);
    m_output.setParent(this);
    connect(&m_input, &DescriptorReader::dataRead, this, &StdioTunnel::onInput);
    connect(&m_input, &DescriptorReader::ended, this, &StdioTunnel::onInputEnded);
    connect(&m_output, &DescriptorWriter::progress, this, &StdioTunnel::onOutputProgress);
    connect(&m_output, &DescriptorWriter::failed, this, &StdioTunnel::onOutputFailed);
    connect(m_proxy, &EventSocket::connected, this, &StdioTunnel::onProxyConnected);
    connect(m_proxy, &EventSocket::dataArrival, this, &StdioTunnel::onProxyData);
    connect(m_proxy, &EventSocket::closed, this, &StdioTunnel::onProxyClosed);
    connect(m_proxy, &EventSocket::errorOccurred, this,
            [this](qint16, const QString &description) { onProxyError(description); });
    connect(m_proxy, &EventSocket::sendProgress, this, &StdioTunnel::onProxyProgress);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(m_options.connectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("%1: no answer within %2 s").arg(m_options.proxyLabel()).arg(m_options.connectTimeoutMs / 1000.0));
    });
    m_drainTimer.setSingleShot(true);
    m_drainTimer.setInterval(DrainStallTimeout);
    connect(&m_drainTimer, &QTimer::timeout, this, &StdioTunnel::onDrainStalled);
}

void StdioTunnel::start()
{
    m_output.start();
    m_input.start();
    m_proxy->setConnectTimeout(m_options.connectTimeoutMs);
    m_proxy->connectTo(m_options.proxy.host, m_options.proxy.portText());
    m_connectTimer.start();
}

void StdioTunnel::stop()
{
    if (m_stage == Stage::Done)
        return;
    m_proxy->abort();
    finish(1, {});
}

void StdioTunnel::onInput(const QByteArray &data)
{
    switch (m_stage) {
    case Stage::Connecting:
        // The CONNECT request is not out yet: keep the bytes for right after it.
        m_held += data;
        if (m_held.size() > HighWaterMark)
            m_input.setPaused(true);
        return;
    case Stage::Answering:
    case Stage::Open:
        m_proxy->sendData(data);
        m_log->clientData(data);
        if (m_proxy->bytesToWrite() > HighWaterMark)
            m_input.setPaused(true);
        return;
    case Stage::Draining:
    case Stage::Done:
        return;
    }
}

void StdioTunnel::onInputEnded()
{
    m_inputEnded = true;
    // Before the answer, the end waits: a proxy may take a half-closed request for an abandoned one.
    if (m_stage == Stage::Open)
        passOnInputEnd();
}

void StdioTunnel::passOnInputEnd()
{
    m_proxy->shutdownWrite();
}

void StdioTunnel::onProxyConnected()
{
    if (m_stage != Stage::Connecting)
        return;
    m_stage = Stage::Answering;
    m_log->tunnelStarted();
    m_proxy->sendData(TunnelMessages::connectRequestText(m_options.destination.authorityHost(),
                                                         m_options.destination.portText()));
    if (!m_held.isEmpty()) {
        const QByteArray held = std::exchange(m_held, {});
        m_proxy->sendData(held);
        m_log->clientData(held);
    }
    if (m_proxy->bytesToWrite() <= HighWaterMark)
        m_input.setPaused(false);
}

void StdioTunnel::onProxyData()
{
    const QByteArray chunk = m_proxy->getData();
    if (chunk.isEmpty() || m_stage == Stage::Done)
        return;
    m_log->serverData(chunk);
    if (m_stage != Stage::Answering) {
        writeOutput(chunk);
        return;
    }
    switch (m_answer.feed(chunk)) {
    case ProxyAnswer::State::Incomplete:
        return;
    case ProxyAnswer::State::Accepted:
        m_connectTimer.stop();
        m_stage = Stage::Open;
        writeOutput(m_answer.takeRest());
        if (m_inputEnded)
            passOnInputEnd();
        return;
    case ProxyAnswer::State::Refused:
    case ProxyAnswer::State::Malformed:
        fail(QString::fromLatin1(m_answer.problem()));
        return;
    }
}

void StdioTunnel::writeOutput(const QByteArray &data)
{
    m_output.write(data);
    if (m_output.bytesToWrite() > HighWaterMark)
        m_proxy->setReadingPaused(true);
}

void StdioTunnel::onProxyClosed()
{
    switch (m_stage) {
    case Stage::Connecting:
    case Stage::Answering:
        fail(QString::fromLatin1(m_answer.problemAtEnd()));
        return;
    case Stage::Open:
        m_log->tunnelStopped();
        drainThenFinish(0, {});
        return;
    case Stage::Draining:
    case Stage::Done:
        return;
    }
}

void StdioTunnel::onProxyError(const QString &description)
{
    const QString message = m_options.proxyLabel() + QStringLiteral(": ") + description;
    if (m_stage != Stage::Open && m_stage != Stage::Draining) {
        fail(message);
        return;
    }
    // What arrived before the failure still goes to stdout first.
    m_proxyFailed = true;
    m_proxy->abort();
    drainThenFinish(1, message);
}

void StdioTunnel::drainThenFinish(int exitCode, const QString &message)
{
    if (m_stage == Stage::Draining && exitCode == 0)
        return;
    m_stage = Stage::Draining;
    m_exitCode = exitCode;
    m_message = message;
    m_input.stop();
    m_drainTimer.start();
    finishIfDrained();
}

void StdioTunnel::finishIfDrained()
{
    if (m_output.bytesToWrite() > 0 || (!m_proxyFailed && m_proxy->bytesToWrite() > 0))
        return;
    m_output.shutdownWrite();
    m_proxy->close();
    finish(m_exitCode, m_message);
}

void StdioTunnel::onDrainStalled()
{
    m_proxy->abort();
    if (m_output.bytesToWrite() > 0)
        finish(1, QStringLiteral("standard output took nothing for %1 s").arg(DrainStallTimeout / 1000));
    else
        finish(1, m_options.proxyLabel() + QStringLiteral(" took nothing for %1 s").arg(DrainStallTimeout / 1000));
}

void StdioTunnel::onOutputProgress(qint64 stillQueued)
{
    if (!drainProgressed() && stillQueued <= LowWaterMark)
        m_proxy->setReadingPaused(false);
}

void StdioTunnel::onProxyProgress(qint64 stillQueued)
{
    if (!drainProgressed() && stillQueued <= LowWaterMark)
        m_input.setPaused(false);
}

bool StdioTunnel::drainProgressed()
{
    if (m_stage != Stage::Draining)
        return false;
    m_drainTimer.start();
    finishIfDrained();
    return true;
}

void StdioTunnel::onOutputFailed(int error)
{
    if (m_stage == Stage::Done)
        return;
    // Nobody takes the destination's bytes any more: the tunnel is cut, with a reset.
    m_proxy->abort();
    finish(1, QStringLiteral("standard output: ") + QString::fromLocal8Bit(std::strerror(error)));
}

void StdioTunnel::fail(const QString &message)
{
    m_proxy->abort();
    finish(1, message);
}

void StdioTunnel::finish(int exitCode, const QString &message)
{
    if (m_stage == Stage::Done)
        return;
    m_stage = Stage::Done;
    m_connectTimer.stop();
    m_drainTimer.stop();
    m_input.stop();
    m_input.restore();
    m_output.restore();
    Q_EMIT finished(exitCode, message);
}
