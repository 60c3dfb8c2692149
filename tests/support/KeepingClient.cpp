/*
 * Collects whatever arrives on a local connection in one buffer, from which the greeting's length
 * can be cut off.
 */
#include "KeepingClient.h"

#include "TunnelMessages.h"

#include <QHostAddress>

KeepingClient::KeepingClient(quint16 port)
{
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
}

QByteArray KeepingClient::afterGreeting() const
{
    return received.mid(TunnelMessages::greetingText().size());
}
