/*
 * Runs one tunnel as a chain of socket signals inside the host program's own event loop. start()
 * checks the window and opens the proxy listener, then fillAndConnect() presses the button and
 * dials in as the client. From there the proxy and client handlers take turns, and the flags
 * m_tunnelOpen, m_lineSent and m_proxyClosed are set in that order. Success is reported from
 * onClientDisconnected() and problems through fail(); both end in finish(), which sets m_finished.
 */
#include "WindowDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWidget>

#include <cstdio>

namespace {

// A port that was free a moment ago, for the window's listen field.
quint16 freeLoopbackPort()
{
    // Port 0 lets the system choose a free port. The probe stops listening when it goes out of
    // scope, so the program can bind the port itself; 0 comes back if listening failed.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

void startDriver()
{
    // The application object owns the driver, so it lives as long as the sockets and the timer
    // need it.
    auto *driver = new WindowDriver(qApp);
    // Runs once the program's event loop does, when its window is shown.
    QTimer::singleShot(0, driver, &WindowDriver::start);
}

} // namespace

// Has Qt call startDriver() while the application object is being constructed, before the program
// has built its window. That is why startDriver() only queues start().
Q_COREAPP_STARTUP_FUNCTION(startDriver)

WindowDriver::WindowDriver(QObject *parent) : QObject(parent)
{
    m_deadline.setSingleShot(true);
    // Ends the run when a step simply never happens, for example when the program never contacts
    // the proxy and no socket reports an error.
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(QStringLiteral("no tunnel within the deadline")); });
}

void WindowDriver::start()
{
    // Started before the checks, so the 20 seconds cover the whole run; finish() stops the timer
    // again.
    m_deadline.start(DeadlineMs);
    QWidget *window = nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (w->objectName() == QLatin1String("frmMain"))
            window = w;
    }
    if (!window || !window->isVisible())
        return fail(QStringLiteral("the window frmMain is not shown"));

    m_proxy = new QTcpServer(this);
    connect(m_proxy, &QTcpServer::newConnection, this, &WindowDriver::onProxyConnection);
    // Must be listening before fillAndConnect(), which writes the chosen port into txtProxyPort.
    if (!m_proxy->listen(QHostAddress::LocalHost, 0))
        return fail(QStringLiteral("proxy stand-in: ") + m_proxy->errorString());
    fillAndConnect(window);
}

bool WindowDriver::fillAndConnect(QWidget *window)
{
    const quint16 listenPort = freeLoopbackPort();
    const QString destination = QString::fromLatin1(Destination);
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
        auto *edit = window->findChild<QLineEdit *>(QLatin1String(field.name));
        if (!edit) {
            fail(QStringLiteral("no field ") + QLatin1String(field.name));
            return false;
        }
        edit->setText(field.text);
    }
    auto *connectButton = window->findChild<QAbstractButton *>(QStringLiteral("cmdConnect"));
    if (!connectButton || !connectButton->isEnabled()) {
        fail(QStringLiteral("no enabled cmdConnect"));
        return false;
    }
    // click() runs directly connected slots before it returns. The client below relies on this:
    // the program has to be listening by the time connectToHost() is tried.
    connectButton->click();

    m_client = new QTcpSocket(this);
    connect(m_client, &QTcpSocket::readyRead, this, &WindowDriver::onClientReadyRead);
    connect(m_client, &QTcpSocket::disconnected, this, &WindowDriver::onClientDisconnected);
    // The remote end closing is how a good run finishes too, so that error is left to
    // onClientDisconnected(), which can tell an early close from the expected one.
    connect(m_client, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            fail(QStringLiteral("client: ") + m_client->errorString());
    });
    m_client->connectToHost(QHostAddress::LocalHost, listenPort);
    return true;
}

void WindowDriver::onProxyConnection()
{
    QTcpSocket *peer = m_proxy->nextPendingConnection();
    // The run is made of exactly one tunnel. A further connection is dropped without touching
    // m_proxyPeer, and the run fails.
    if (m_proxyPeer) {
        peer->abort();
        peer->deleteLater();
        return fail(QStringLiteral("a second connection reached the proxy stand-in"));
    }
    m_proxyPeer = peer;
    connect(m_proxyPeer, &QTcpSocket::readyRead, this, &WindowDriver::onProxyReadyRead);
}

void WindowDriver::onProxyReadyRead()
{
    if (m_tunnelOpen) {
        m_proxyPeer->write(m_proxyPeer->readAll());
        return;
    }
    // The request may arrive in pieces, so it is gathered until the blank line that ends it is
    // found.
    m_request += m_proxyPeer->readAll();
    const qsizetype end = m_request.indexOf("\r\n\r\n");
    if (end < 0) {
        // Bounds the gathering: more than 4096 bytes without a blank line fails at once instead of
        // waiting for the deadline.
        if (m_request.size() > 4096)
            fail(QStringLiteral("no end of the CONNECT request"));
        return;
    }
    // The blank line is part of the expected text, so an additional header makes the comparison
    // fail, while bytes after the request are still accepted.
    const QByteArray expected = QByteArray("CONNECT ") + Destination + " HTTP/1.0\r\n\r\n";
    if (!m_request.startsWith(expected))
        return fail(QStringLiteral("unexpected request: ") + QString::fromLatin1(m_request.toPercentEncoding(" :/")));
    m_tunnelOpen = true;
    m_proxyPeer->write("HTTP/1.0 200 Connection established\r\n\r\n");
    // Bytes that came along with the request are already read and would cause no further
    // readyRead, so they are echoed here, after the reply. For the expected request end is 28, and
    // the rest starts at 32.
    const QByteArray early = m_request.mid(end + 4);
    if (!early.isEmpty())
        m_proxyPeer->write(early);
}

void WindowDriver::onClientReadyRead()
{
    m_received += m_client->readAll();
    // The proxy's reply has to reach the client through the program before the line is sent; the
    // flag keeps later data from sending it again.
    if (!m_lineSent && m_received.contains("200 Connection established\r\n\r\n")) {
        m_lineSent = true;
        m_client->write(Line);
    }
    // Right after the line is sent the buffer still ends with the proxy's reply, so this holds
    // only once the whole echo is back, even if it comes in pieces.
    if (m_lineSent && !m_proxyClosed && m_received.endsWith(Line)) {
        // The proxy side ends the tunnel: the program logs the stop entry and
        // closes the client, which is the driver's sign that all is written.
        m_proxyClosed = true;
        // Unlike abort(), this lets pending output go out before the connection closes.
        m_proxyPeer->disconnectFromHost();
    }
}

void WindowDriver::onClientDisconnected()
{
    // Percent-encoding keeps control bytes visible on one line: a line end in the received bytes
    // is printed as %0D%0A.
    if (!m_proxyClosed)
        return fail(QStringLiteral("the client was closed before the tunnel ran; it got: ")
                    + QString::fromLatin1(m_received.toPercentEncoding(" :/|.!")));
    if (m_finished)
        return;
    std::fprintf(stderr, "window driver: one tunnel relayed and closed by the proxy side\n");
    finish(0);
}

void WindowDriver::fail(const QString &why)
{
    // One problem can set off several signals, such as an error followed by a disconnect; only the
    // first reason is printed and decides the status.
    if (m_finished)
        return;
    std::fprintf(stderr, "window driver: %s\n", qPrintable(why));
    finish(3);
}

// The first outcome stands; the program's event loop ends with it.
void WindowDriver::finish(int status)
{
    m_finished = true;
    m_deadline.stop();
    // exit() has an effect only while the event loop runs, another reason why start() is queued
    // and not called directly.
    QCoreApplication::exit(status);
}
