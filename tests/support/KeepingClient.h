#pragma once

#include <QByteArray>
#include <QTcpSocket>

// A client of a local port that keeps everything it receives, for tests that
// play a program connecting to the window's listening port.
struct KeepingClient {
    QTcpSocket socket;
    QByteArray received;

    explicit KeepingClient(quint16 port);
    // What came after the greeting.
    QByteArray afterGreeting() const;
};
