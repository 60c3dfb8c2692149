/*
 * Drives the program's main window from inside its own event loop, with timers and socket signals
 * in place of a user. begin() binds the silent name server, waits for the window, fills in the
 * proxy fields, presses Connect and opens the client socket. From then on onClientData() counts
 * line ends in m_received to tell how far the session has got, and leads to closeWindow(), by way
 * of nextClient() when refused clients are played. Exit code 3 means the name server could not be
 * bound, 4 that the window or its controls were not found.
 */
#include "CloseDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int WindowRetry = 50;

} // namespace

CloseDriver::CloseDriver(QObject *parent) : QObject(parent)
{
    connect(&m_client, &QTcpSocket::readyRead, this, &CloseDriver::onClientData);
    // The window is created after the application: look for it once the event loop runs.
    QTimer::singleShot(0, this, &CloseDriver::begin);
}

CloseDriver::~CloseDriver()
{
    if (m_silentResolver >= 0)
        ::close(m_silentResolver);
}

void CloseDriver::tell(const QByteArray &line)
{
    std::fprintf(stderr, "driver: %s\n", line.constData());
    std::fflush(stderr);
}

void CloseDriver::begin()
{
    // begin() calls itself again by timer while the window is missing, so the socket is bound on
    // the first pass only. It must be bound before Connect is pressed, or the look-up would find
    // no silent server.
    if (m_silentResolver < 0) {
        m_silentResolver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_silentResolver < 0 || ::bind(m_silentResolver, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            tell(QByteArray("skip: no silent name server on 127.0.0.1:53: ") + std::strerror(errno));
            QApplication::exit(3);
            return;
        }
    }
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("frmMain") && w->isVisible())
            m_window = w;
    }
    if (!m_window) {
        // With a retry every 50 ms and a limit of 5000, the 101st failed look (5050) gives up.
        if (++m_windowTries * WindowRetry > WindowWait) {
            tell("no window frmMain");
            QApplication::exit(4);
            return;
        }
        QTimer::singleShot(WindowRetry, this, &CloseDriver::begin);
        return;
    }
    auto *proxy = m_window->findChild<QLineEdit *>(QStringLiteral("txtProxy"));
    auto *connectButton = m_window->findChild<QAbstractButton *>(QStringLiteral("cmdConnect"));
    if (!proxy || !connectButton) {
        tell("no txtProxy or cmdConnect in the window");
        QApplication::exit(4);
        return;
    }
    proxy->setText(qEnvironmentVariable("QUORVEL_DRIVER_PROXY"));
    m_clientsLeft = qEnvironmentVariableIntValue("QUORVEL_DRIVER_CLIENTS");
    if (m_clientsLeft > 0) {
        if (auto *port = m_window->findChild<QLineEdit *>(QStringLiteral("txtProxyPort")))
            port->setText(qEnvironmentVariable("QUORVEL_DRIVER_PROXY_PORT"));
    }
    connectButton->click();
    tell("connect pressed");
    m_client.connectToHost(QHostAddress::LocalHost, ListenPort);
}

void CloseDriver::onClientData()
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
    m_closing = true;
    QTimer::singleShot(LookupUnderWay, this, &CloseDriver::closeWindow);
}

void CloseDriver::pressButton(const char *name)
{
    if (auto *button = m_window ? m_window->findChild<QAbstractButton *>(QLatin1String(name)) : nullptr)
        button->click();
}

void CloseDriver::nextClient()
{
    // Percent-encoding keeps the CR LF pairs from splitting the report over several lines.
    tell("client refused: " + m_received.toPercentEncoding());
    m_received.clear();
    m_client.disconnectFromHost();
    // With two clients, the first refusal leaves 1 and reconnects; the second leaves 0 and closes.
    if (--m_clientsLeft == 0) {
        // The connection's end reaches the window before it closes.
        QTimer::singleShot(LookupUnderWay, this, &CloseDriver::closeWindow);
        return;
    }
    pressButton("cmdDisconnect");
    pressButton("cmdConnect");
    // The disconnect begun above may still be pending, and connectToHost() needs an unconnected
    // socket.
    m_client.abort();
    m_client.connectToHost(QHostAddress::LocalHost, ListenPort);
}

void CloseDriver::closeWindow()
{
    m_received += m_client.readAll();
    // A third line end means the look-up ended early with an answer to the client.
    if (m_received.count("\r\n") > 2)
        tell("the look-up did not hang, the client got: " + m_received.toPercentEncoding());
    tell("closing");
    if (m_window)
        m_window->close();
}
