#include "TunnelSession.h"

#include "NullTunnelLog.h"
#include "PortText.h"
#include "PosixEventSocket.h"
#include "TunnelMessages.h"

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, QObject *parent)
    : TunnelSession(settings, log, new PosixEventSocket, new PosixEventSocket, parent)
{
}

TunnelSession::TunnelSession(const TunnelSettings &settings, TunnelLogSink *log, EventSocket *winsockIn,
                             EventSocket *winsockOut, QObject *parent)
    : QObject(parent), m_settings(settings), m_log(log ? log : &NullTunnelLog::instance()), m_in(winsockIn),
      m_out(winsockOut)
{
    m_in->setParent(this);
    m_out->setParent(this);
    m_halfCloseTimer.setSingleShot(true);
    m_halfCloseTimer.setInterval(HalfCloseIdleTimeout);
    connect(&m_halfCloseTimer, &QTimer::timeout, this, &TunnelSession::onHalfCloseSilence);
    m_listenRetryTimer.setSingleShot(true);
    m_listenRetryTimer.setInterval(ListenRetryInterval);
    connect(&m_listenRetryTimer, &QTimer::timeout, this, &TunnelSession::listenAgain);
    wireSockets();
}

void TunnelSession::wireSockets()
{
    connect(m_in, &EventSocket::connectionRequest, this, &TunnelSession::onConnectionRequest);
    connect(m_in, &EventSocket::clientRefused, this, [this](const ClientOwner::Answer &owner) {
        Q_EMIT clientRefused(quint16(m_in->localPort()), owner);
    });
    connect(m_in, &EventSocket::dataArrival, this, &TunnelSession::onClientData);
    connect(m_in, &EventSocket::closed, this, &TunnelSession::onClientClosed);
    connect(m_in, &EventSocket::errorOccurred, this, &TunnelSession::onClientError);
    connect(m_out, &EventSocket::connected, this, &TunnelSession::onProxyConnected);
    connect(m_out, &EventSocket::dataArrival, this, &TunnelSession::onProxyData);
    connect(m_out, &EventSocket::closed, this, &TunnelSession::onProxyClosed);
    connect(m_out, &EventSocket::errorOccurred, this, &TunnelSession::onProxyError);
    // Flow control: a side that was paused because its peer's queue was full
    // is read again once that queue has drained to the low-water mark.
    connect(m_out, &EventSocket::sendProgress, this,
            [this](qint64 stillQueued) { resumeIfDrained(*m_in, stillQueued); });
    connect(m_in, &EventSocket::sendProgress, this, [this](qint64 stillQueued) {
        // A half-closed client that is still taking its reply is not silent.
        if (m_clientEnded)
            m_halfCloseTimer.start();
        resumeIfDrained(*m_out, stillQueued);
    });
}

void TunnelSession::setLog(TunnelLogSink *log)
{
    m_log = log ? log : &NullTunnelLog::instance();
}

void TunnelSession::setConnectTimeout(int milliseconds)
{
    m_out->setConnectTimeout(milliseconds);
}

void TunnelSession::setHalfCloseIdleTimeout(int milliseconds)
{
    m_halfCloseTimer.setInterval(milliseconds);
}

// Client first, then proxy, wherever it is used.
void TunnelSession::closeBoth()
{
    m_in->close();
    m_out->close();
    forgetTunnel();
}

// Giving up on the tunnel: both end with a reset, so neither peer takes a cut
// stream for a complete one.
void TunnelSession::abortBoth()
{
    m_in->abort();
    m_out->abort();
    forgetTunnel();
}

void TunnelSession::forgetTunnel()
{
    m_proxy = Proxy::Closed;
    m_heldClientBytes.clear();
    m_clientEnded = false;
    m_halfCloseTimer.stop();
    m_listenRetryTimer.stop();
}

void TunnelSession::startListening(const QString &listenPortText)
{
    m_tunnelFlag = 0;
    closeBoth();
    const auto port = parsePortText(listenPortText);
    if (!port) {
        Q_EMIT listeningFailed(listenPortText, QStringLiteral("not a port number from 1 to 65535"));
        return;
    }
    m_in->setLocalPort(*port);
    if (const SocketError err = m_in->listen())
        Q_EMIT listeningFailed(listenPortText, err.description);
}

void TunnelSession::stopAll()
{
    closeBoth();
}

void TunnelSession::listenAgain()
{
    const SocketError err = m_in->listen();
    if (!err)
        return;
    // Out of descriptors is passing: they come back as connections end. Any
    // other failure needs the user.
    if (err.number == SocketError::TooManyOpenFiles)
        m_listenRetryTimer.start();
    else
        Q_EMIT listeningFailed(QString::number(m_in->localPort()), err.description);
}

void TunnelSession::onConnectionRequest(qint32 requestId)
{
    m_in->close();
    m_in->accept(requestId);
    m_in->sendData(TunnelMessages::greetingText());
    const QString proxyHost = m_settings.txtProxy();
    const QString proxyPort = m_settings.txtProxyPort();
    m_out->connectTo(proxyHost, proxyPort);
    m_proxy = Proxy::Connecting;
    m_log->clientAccepted(m_in->remoteHost(), m_in->remoteHostIP(), requestId);
}

// The gate: forwarded only once the CONNECT request is out (tunnelFlag 1,
// which is the Connected state of the proxy connection).
void TunnelSession::onClientData()
{
    m_receivedChunk = m_in->getData();
    switch (m_proxy) {
    case Proxy::Connecting:
        // The CONNECT request is not out yet: keep the bytes for right after it.
        holdClientBytes(m_receivedChunk);
        break;
    case Proxy::Connected:
        m_out->sendData(m_receivedChunk);
        m_log->clientData(m_receivedChunk);
        if (m_out->bytesToWrite() > HighWaterMark)
            m_in->setReadingPaused(true);
        break;
    case Proxy::Closed:
    case Proxy::Failed:
        // Nowhere to send it, so it is not logged either.
        break;
    }
    m_receivedChunk.clear();
}

void TunnelSession::holdClientBytes(const QByteArray &chunk)
{
    m_heldClientBytes += chunk;
    if (m_heldClientBytes.size() > HighWaterMark)
        m_in->setReadingPaused(true);
}

void TunnelSession::sendHeldClientBytes()
{
    if (m_heldClientBytes.isEmpty())
        return;
    const QByteArray held = std::exchange(m_heldClientBytes, {});
    m_out->sendData(held);
    m_log->clientData(held);
    if (m_out->bytesToWrite() <= HighWaterMark)
        m_in->setReadingPaused(false);
}

void TunnelSession::onClientClosed()
{
    switch (m_proxy) {
    case Proxy::Connected:
        // Half-close: the request is complete, the reply is still to come.
        m_clientEnded = true;
        passOnClientEnd();
        return;
    case Proxy::Connecting:
        // Passed on after the CONNECT request and the held bytes.
        m_clientEnded = true;
        return;
    case Proxy::Closed:
    case Proxy::Failed:
        releaseClient();
        return;
    }
}

void TunnelSession::passOnClientEnd()
{
    m_out->shutdownWrite();
    m_halfCloseTimer.start();
}

void TunnelSession::onClientError()
{
    // The client's connection broke (reset, or a write to a client that has gone):
    // nobody is left to relay to.
    releaseClient();
}

// The client is gone: both close, and nothing listens until startListening()
// unless the session keeps listening.
void TunnelSession::releaseClient()
{
    closeBoth();
    endClientService();
}

void TunnelSession::endClientService()
{
    if (m_keepListening) {
        m_tunnelFlag = 0;
        listenAgain();
    } else {
        Q_EMIT serviceEnded();
    }
}

// The half-closed client's tunnel has been quiet for a while. A reply still
// queued for a slow client, or a request still queued for the proxy, is under
// way: that is not silence, and the peers' liveness is the kernel's to judge.
void TunnelSession::onHalfCloseSilence()
{
    if (m_in->bytesToWrite() > 0 || m_out->bytesToWrite() > 0) {
        m_halfCloseTimer.start();
        return;
    }
    abortBoth();
    endClientService();
}

void TunnelSession::onProxyConnected()
{
    m_proxy = Proxy::Connected;
    m_log->tunnelStarted();
    const QString destHost = m_settings.txtDest();
    const QString destPort = m_settings.txtDestPort();
    m_out->sendData(TunnelMessages::connectRequestText(destHost, destPort));
    m_tunnelFlag = 1;
    sendHeldClientBytes();
    if (m_clientEnded)
        passOnClientEnd();
}

void TunnelSession::onProxyData()
{
    m_receivedChunk = m_out->getData();
    m_in->sendData(m_receivedChunk);
    m_log->serverData(m_receivedChunk);
    m_receivedChunk.clear();
    if (m_clientEnded)
        m_halfCloseTimer.start();
    if (m_in->bytesToWrite() > HighWaterMark)
        m_out->setReadingPaused(true);
}

void TunnelSession::onProxyClosed()
{
    if (m_clientEnded) {
        // The reply to a half-closed client is complete: that ends the client's service.
        releaseClient();
        return;
    }
    closeBoth();
    listenAgain();
    m_log->tunnelStopped();
    m_tunnelFlag = 0;
}

void TunnelSession::onProxyError(qint16 number, const QString &description)
{
    m_in->sendData(TunnelMessages::errorReportText(number, description));
    m_proxy = Proxy::Failed;
    // Client bytes held for the tunnel can no longer go anywhere; reading goes on
    // so that further client data is read and discarded.
    m_heldClientBytes.clear();
    m_in->setReadingPaused(false);
    if (m_clientEnded)
        releaseClient();
}

void TunnelSession::resumeIfDrained(EventSocket &reader, qint64 stillQueued)
{
    // Held client bytes exist only while the proxy connection is still being
    // made, when it reports no progress, so they never keep a resumed side paused.
    if (stillQueued <= LowWaterMark)
        reader.setReadingPaused(false);
}
