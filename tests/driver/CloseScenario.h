#pragma once

#include "WindowDriver.h"

#include <QByteArray>
#include <QTcpSocket>

// The window closed while a host look-up hangs, for tst_quorvel_exit: types a
// proxy host name (QUORVEL_DRIVER_PROXY) whose look-up never ends into the
// window, presses Connect, connects a client to the listen port (1080: the
// program runs in a network namespace of its own), and once the look-up is
// under way closes the window; the program's own end is what the test times.
//
// With QUORVEL_DRIVER_CLIENTS=n it plays n clients in a row instead, each
// through a proxy that refuses (QUORVEL_DRIVER_PROXY_PORT, where nothing
// listens): each waits for its error line and closes, then Disconnect and
// Connect listen again for the next; after the last the window is closed.
//
// The name server that never answers is a UDP socket on 127.0.0.1:53 of the
// namespace that nobody reads: the queries wait in it until they time out.
class CloseScenario : public WindowDriver {
    Q_OBJECT
public:
    // After the greeting, how long the look-up must go on before the window closes.
    static constexpr int LookupUnderWay = 500;
    static constexpr quint16 ListenPort = 1080;

    explicit CloseScenario(QObject *parent = nullptr);
    ~CloseScenario() override;

protected:
    void drive(QWidget *window) override;

private:
    void onClientData();
    void closeWindow();
    // Refused clients: the current one got its error line.
    void nextClient();

    int m_silentResolver = -1;
    QTcpSocket m_client;
    QByteArray m_received;
    bool m_closing = false;
    int m_clientsLeft = 0;
};
