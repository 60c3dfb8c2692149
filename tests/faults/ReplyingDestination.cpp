/*
 * Greets each accepted socket with the next numbered reply and starts closing it at once, without
 * waiting for the client to send anything.
 */
#include "ReplyingDestination.h"

#include "LoopbackSocket.h"

ReplyingDestination::ReplyingDestination(QObject *parent) : QObject(parent)
{
    connect(&m_listener, &LoopbackListener::accepted, this, [this](LoopbackSocket *socket) {
        socket->setParent(this);
        // The socket is still emitting its own signal here, so its deletion is put off to the
        // event loop.
        connect(socket, &LoopbackSocket::finished, socket, &QObject::deleteLater);
        socket->write(reply(++m_served));
        socket->closeGracefully();
    });
}

QByteArray ReplyingDestination::reply(int n)
{
    return "reply " + QByteArray::number(n) + '.';
}
