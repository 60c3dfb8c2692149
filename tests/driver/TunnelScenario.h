#pragma once

#include "WindowDriver.h"

#include <QByteArray>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

// One tunnel through the installed program's own window, for the package
// test: fills the window's fields, presses Connect, plays the proxy itself on
// 127.0.0.1 and a client that sends one line through the tunnel, then closes
// the proxy side so that the stop entry is logged too, and ends the program
// with status 0 (or 3 with the reason on stderr).
//
// The proxy stand-in never connects anywhere: it answers the CONNECT request
// itself and echoes what comes through, so nothing leaves this machine.
class TunnelScenario : public WindowDriver {
    Q_OBJECT
public:
    static constexpr int DeadlineMs = 20000;
    static constexpr const char *Line = "ping through the package\r\n";
    static constexpr const char *Destination = "127.0.0.1:9";

    explicit TunnelScenario(QObject *parent = nullptr);

protected:
    void drive(QWidget *window) override;

private:
    void onProxyConnection();
    void onProxyReadyRead();
    void onClientReadyRead();
    void onClientDisconnected();
    void fillAndConnect();

    QTcpServer *m_proxy = nullptr;
    QTcpSocket *m_proxyPeer = nullptr;
    QTcpSocket *m_client = nullptr;
    QTimer m_deadline;
    QByteArray m_request;
    QByteArray m_received;
    bool m_tunnelOpen = false;
    bool m_lineSent = false;
    bool m_proxyClosed = false;
};
