/*
 * Plays both ends of one tunnel around the window: a QTcpServer stands in for the proxy and echoes
 * what comes through, a QTcpSocket is the client. drive() starts the proxy, fills the fields,
 * presses Connect and connects the client; socket signals do the rest. The client sends Line once
 * it sees the 200 answer, the echo makes the proxy side close, and the client's own disconnection
 * then finishes the run. m_tunnelOpen, m_lineSent and m_proxyClosed mark these steps, while
 * m_deadline bounds them all.
 */
#include "TunnelScenario.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWidget>

namespace {

// A port that was free a moment ago, for the window's listen field.
quint16 freeLoopbackPort()
{
    // The probe closes on return, which frees the port for the window; 0 means that none could be
    // bound.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

TunnelScenario::TunnelScenario(QObject *parent) : WindowDriver(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(QStringLiteral("no tunnel within the deadline")); });
}

void TunnelScenario::drive(QWidget *)
{
    m_deadline.start(DeadlineMs);
    m_proxy = new QTcpServer(this);
    connect(m_proxy, &QTcpServer::newConnection, this, &TunnelScenario::onProxyConnection);
    // Listening comes first because the port the system picks here is typed into the window next.
    if (!m_proxy->listen(QHostAddress::LocalHost, 0))
        return fail(QStringLiteral("proxy stand-in: ") + m_proxy->errorString());
    fillAndConnect();
}

void TunnelScenario::fillAndConnect()
{
    const quint16 listenPort = freeLoopbackPort();
    const QString destination = QString::fromLatin1(Destination);
    // Destination is split at its colon: "host:22" would give "host" and "22".
    const struct {
        const char *name;
        QString text;
    } fields[] = {
        {"txtProxy", QStringLiteral("127.0.0.1")},
        {"txtProxyPort", QString::number(m_proxy->serverPort())},
        {"txtDest", destination.section(QLatin1Char(':'), 0, 0)},
        {"txtDestPort", destination.section(QLatin1Char(':'), 1)},
        {"txtListen", QString::number(listenPort)},
    };
    for (const auto &field : fields) {
        if (!setField(field.name, field.text))
            return;
    }
    if (!press("cmdConnect"))
        return;

    m_client = new QTcpSocket(this);
    connect(m_client, &QTcpSocket::readyRead, this, &TunnelScenario::onClientReadyRead);
    connect(m_client, &QTcpSocket::disconnected, this, &TunnelScenario::onClientDisconnected);
    // The remote end closing is how a good run ends too, so onClientDisconnected() judges that
    // case.
    connect(m_client, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            fail(QStringLiteral("client: ") + m_client->errorString());
    });
    m_client->connectToHost(QHostAddress::LocalHost, listenPort);
}

void TunnelScenario::onProxyConnection()
{
    QTcpSocket *peer = m_proxy->nextPendingConnection();
    // Nothing here resets m_proxyPeer, so a later connection counts as a second one even when the
    // first has closed.
    if (m_proxyPeer) {
        peer->abort();
        peer->deleteLater();
        return fail(QStringLiteral("a second connection reached the proxy stand-in"));
    }
    m_proxyPeer = peer;
    connect(m_proxyPeer, &QTcpSocket::readyRead, this, &TunnelScenario::onProxyReadyRead);
}

void TunnelScenario::onProxyReadyRead()
{
    if (m_tunnelOpen) {
        m_proxyPeer->write(m_proxyPeer->readAll());
        return;
    }
    // The request may arrive in pieces, so it is gathered until its blank line, up to 4096 bytes.
    m_request += m_proxyPeer->readAll();
    const qsizetype end = m_request.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_request.size() > 4096)
            fail(QStringLiteral("no end of the CONNECT request"));
        return;
    }
    // The blank line is part of the comparison, so a request with any header field fails.
    const QByteArray expected = QByteArray("CONNECT ") + Destination + " HTTP/1.0\r\n\r\n";
    if (!m_request.startsWith(expected))
        return fail(QStringLiteral("unexpected request: ") + QString::fromLatin1(m_request.toPercentEncoding(" :/")));
    m_tunnelOpen = true;
    m_proxyPeer->write("HTTP/1.0 200 Connection established\r\n\r\n");
    // Bytes that came along with the request are already read and would raise no further signal;
    // they are echoed here, after the answer.
    const QByteArray early = m_request.mid(end + 4);
    if (!early.isEmpty())
        m_proxyPeer->write(early);
}

void TunnelScenario::onClientReadyRead()
{
    m_received += m_client->readAll();
    if (!m_lineSent && m_received.contains("200 Connection established\r\n\r\n")) {
        m_lineSent = true;
        m_client->write(Line);
    }
    // The echo may come in pieces too, hence the look at the end of all that was received.
    if (m_lineSent && !m_proxyClosed && m_received.endsWith(Line)) {
        // The proxy side ends the tunnel: the program logs the stop entry and
        // closes the client, which is the driver's sign that all is written.
        m_proxyClosed = true;
        m_proxyPeer->disconnectFromHost();
    }
}

void TunnelScenario::onClientDisconnected()
{
    if (!m_proxyClosed)
        return fail(QStringLiteral("the client was closed before the tunnel ran; it got: ")
                    + QString::fromLatin1(m_received.toPercentEncoding(" :/|.!")));
    // A failure may have ended the run already; it must not be followed by a success.
    if (isFinished())
        return;
    tell("one tunnel relayed and closed by the proxy side");
    m_deadline.stop();
    finish(0);
}
