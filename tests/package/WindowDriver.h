#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QTcpServer;
class QTcpSocket;
class QWidget;

// Drives one tunnel through the installed program's own window, for the package
// test: loaded into the unpacked binary with LD_PRELOAD, it starts with the
// application object, fills the window's fields, presses Connect, plays the
// proxy itself on 127.0.0.1 and a client that sends one line through the
// tunnel, then closes the proxy side so that the stop entry is logged too, and
// ends the program with status 0 (or 3 with the reason on stderr).
//
// The proxy stand-in never connects anywhere: it answers the CONNECT request
// itself and echoes what comes through, so nothing leaves this machine.
class WindowDriver : public QObject {
    Q_OBJECT
public:
    static constexpr int DeadlineMs = 20000;
    static constexpr const char *Line = "ping through the package\r\n";
    static constexpr const char *Destination = "127.0.0.1:9";

    explicit WindowDriver(QObject *parent = nullptr);

    void start();

private:
    void onProxyConnection();
    void onProxyReadyRead();
    void onClientReadyRead();
    void onClientDisconnected();
    bool fillAndConnect(QWidget *window);
    void fail(const QString &why);
    void finish(int status);

    QTcpServer *m_proxy = nullptr;
    QTcpSocket *m_proxyPeer = nullptr;
    QTcpSocket *m_client = nullptr;
    QTimer m_deadline;
    QByteArray m_request;
    QByteArray m_received;
    bool m_tunnelOpen = false;
    bool m_lineSent = false;
    bool m_proxyClosed = false;
    bool m_finished = false;
};
