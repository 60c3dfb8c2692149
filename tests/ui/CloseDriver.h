#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

class QWidget;

// A user inside the real program, loaded into it as a Qt plugin by
// tst_quorvel_exit: it types a proxy host name whose look-up never ends into
// the window, presses Connect, connects a client to the listen port (1080:
// the program runs in a network namespace of its own), and once the look-up
// is under way closes the window. Each step is told on stderr, "driver: ..."
// lines the test reads.
//
// With QUORVEL_DRIVER_CLIENTS=n it plays n clients in a row instead, each
// through a proxy that refuses (QUORVEL_DRIVER_PROXY_PORT, where nothing
// listens): each waits for its error line and closes, then Disconnect and
// Connect listen again for the next; after the last the window is closed.
//
// The name server that never answers is a UDP socket on 127.0.0.1:53 of the
// namespace that nobody reads: the queries wait in it until they time out.
class CloseDriver : public QObject {
    Q_OBJECT
public:
    static constexpr int WindowWait = 5000;
    // After the greeting, how long the look-up must go on before the window closes.
    static constexpr int LookupUnderWay = 500;
    static constexpr quint16 ListenPort = 1080;

    explicit CloseDriver(QObject *parent = nullptr);
    ~CloseDriver() override;

private:
    void begin();
    void onClientData();
    void closeWindow();
    // Refused clients: the current one got its error line.
    void nextClient();
    void pressButton(const char *name);
    static void tell(const QByteArray &line);

    int m_silentResolver = -1;
    int m_windowTries = 0;
    QPointer<QWidget> m_window;
    QTcpSocket m_client;
    QByteArray m_received;
    bool m_closing = false;
    int m_clientsLeft = 0;
};
