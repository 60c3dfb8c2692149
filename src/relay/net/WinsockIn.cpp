#include "WinsockIn.h"

#include <QPointer>

WinsockIn::WinsockIn(EventListener *listener, EventSocket *socket, QObject *parent)
    : ByteChannel(parent), m_listener(listener), m_socket(socket)
{
    m_listener->setParent(this);
    m_socket->setParent(this);
    connect(m_listener, &EventListener::connectionRequest, this, &WinsockIn::onConnectionRequest);
    connect(m_listener, &EventListener::clientRefused, this, &WinsockIn::clientRefused);
    connect(m_socket, &ByteChannel::dataArrival, this, &ByteChannel::dataArrival);
    connect(m_socket, &ByteChannel::closed, this, &ByteChannel::closed);
    connect(m_socket, &ByteChannel::errorOccurred, this, &ByteChannel::errorOccurred);
    connect(m_socket, &ByteChannel::sendProgress, this, &ByteChannel::sendProgress);
}

WinsockIn *WinsockIn::createTcp(QObject *parent)
{
    return new WinsockIn(EventListener::createTcp(), EventSocket::createTcp(), parent);
}

SocketError WinsockIn::listen()
{
    if (std::exchange(m_carrying, false))
        m_socket->close();
    return m_listener->listen();
}

void WinsockIn::accept(qint32 requestId)
{
    if (!m_announced || m_announced.requestId() != requestId) {
        m_socket->carry(AcceptedConnection::none(requestId));
        return;
    }
    m_listener->close();
    carry(std::move(m_announced));
}

void WinsockIn::carry(AcceptedConnection &&connection)
{
    if (connection)
        m_carrying = true;
    m_socket->carry(std::move(connection));
}

void WinsockIn::close()
{
    m_listener->close();
    m_carrying = false;
    m_socket->close();
}

void WinsockIn::abort()
{
    m_listener->close();
    m_carrying = false;
    m_socket->abort();
}

void WinsockIn::setTimeLimits(const TimeLimits &limits)
{
    m_listener->setTimeLimits(limits);
    m_socket->setTimeLimits(limits);
}

EventSocket *WinsockIn::detach(QObject *parent)
{
    m_carrying = false;
    return m_socket->detach(parent);
}

void WinsockIn::onConnectionRequest(qint32 requestId)
{
    m_announced = m_listener->take(requestId);
    if (!m_announced)
        return;
    const QPointer<WinsockIn> self(this);
    Q_EMIT connectionRequest(requestId);
    // Not accepted by the handler: turned away like a refused client.
    if (self)
        m_announced.refuse();
}
