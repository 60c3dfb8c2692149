/*
 * Drives the window as a chain of callbacks: drive() sets everything up and connects m_client,
 * whose incoming data then moves the run on. The line ends counted in m_received tell how far the
 * session has come. m_clientsLeft picks the path, one hanging look-up or a row of refused clients,
 * and both lead through a timer to closeWindow().
 */
#include "CloseScenario.h"

#include <QHostAddress>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CloseScenario::CloseScenario(QObject *parent) : WindowDriver(parent)
{
    connect(&m_client, &QTcpSocket::readyRead, this, &CloseScenario::onClientData);
}

CloseScenario::~CloseScenario()
{
    if (m_silentResolver >= 0)
        ::close(m_silentResolver);
}

void CloseScenario::drive(QWidget *)
{
    m_silentResolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Must be bound before Connect is pressed: on a port without a socket the query would be
    // refused at once and the look-up would not hang.
    if (m_silentResolver < 0 || ::bind(m_silentResolver, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(QStringLiteral("skip: no silent name server on 127.0.0.1:53: ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (!setField("txtProxy", qEnvironmentVariable("QUORVEL_DRIVER_PROXY")))
        return;
    m_clientsLeft = qEnvironmentVariableIntValue("QUORVEL_DRIVER_CLIENTS");
    if (m_clientsLeft > 0 && !setField("txtProxyPort", qEnvironmentVariable("QUORVEL_DRIVER_PROXY_PORT")))
        return;
    if (!press("cmdConnect"))
        return;
    tell("connect pressed");
    m_client.connectToHost(QHostAddress::LocalHost, ListenPort);
}

void CloseScenario::onClientData()
{
    m_received += m_client.readAll();
    if (m_clientsLeft > 0) {
        // The greeting's two lines and the error line.
        if (m_received.count("\r\n") >= 3)
            nextClient();
        return;
    }
    // The greeting's two lines: the session has begun the proxy connection.
    if (m_closing || m_received.count("\r\n") < 2)
        return;
    // More data may still arrive during the pause; the flag keeps it from starting a second timer.
    m_closing = true;
    QTimer::singleShot(LookupUnderWay, this, &CloseScenario::closeWindow);
}

void CloseScenario::nextClient()
{
    tell("client refused: " + m_received.toPercentEncoding());
    // The count of three line ends starts afresh for each client.
    m_received.clear();
    m_client.disconnectFromHost();
    // With 2 clients, the first refusal leaves 1 and listens again, the second leaves 0 and closes
    // the window.
    if (--m_clientsLeft == 0) {
        // The connection's end reaches the window before it closes.
        QTimer::singleShot(LookupUnderWay, this, &CloseScenario::closeWindow);
        return;
    }
    if (!press("cmdDisconnect") || !press("cmdConnect"))
        return;
    // The graceful disconnect may still be under way, and connectToHost() needs an unconnected
    // socket; abort() makes it one at once.
    m_client.abort();
    m_client.connectToHost(QHostAddress::LocalHost, ListenPort);
}

void CloseScenario::closeWindow()
{
    m_received += m_client.readAll();
    // A third line end is the error line, so the look-up ended early.
    if (m_received.count("\r\n") > 2)
        tell("the look-up did not hang, the client got: " + m_received.toPercentEncoding());
    tell("closing");
    if (window())
        window()->close();
}
