/*
 * Accepts loopback peers and answers them as the mode chosen at construction says. serve() takes
 * over an accepted socket, lists it in order of arrival and wires its signals to the reply. The
 * per-connection queries look the socket up through connection(), so an index out of range or a
 * destroyed socket gives 0, false or an empty array.
 */
#include "DestinationServer.h"

#include "LoopbackSocket.h"

#include <memory>

DestinationServer::DestinationServer(Mode mode, const QByteArray &payload, QObject *parent)
    : QObject(parent), m_mode(mode), m_payload(payload)
{
    connect(&m_listener, &LoopbackListener::accepted, this, &DestinationServer::serve);
}

void DestinationServer::serve(LoopbackSocket *socket)
{
    socket->setParent(this);
    m_connections.append(socket);
    switch (m_mode) {
    case Mode::Echo:
        // echoed counts the bytes already sent back: after 5 bytes and then 3 more, mid(5) picks
        // out just the new 3 and echoed becomes 8.
        connect(socket, &LoopbackSocket::readyRead, this, [socket, echoed = qsizetype(0)]() mutable {
            socket->write(socket->received().mid(echoed));
            echoed = socket->received().size();
        });
        break;
    case Mode::SendThenClose:
        socket->write(m_payload);
        socket->closeGracefully();
        break;
    case Mode::Record:
        socket->write(m_payload);
        break;
    case Mode::ReplyAfterPeerEnd:
        connect(socket, &LoopbackSocket::peerEnd, this, [this, socket] {
            socket->write(m_payload);
            socket->closeGracefully();
        });
        break;
    case Mode::Stream: {
        // Shared because the signal connection and the direct call below hold separate copies of
        // the lambda.
        const auto offset = std::make_shared<qsizetype>(0);
        // A piece the kernel takes whole raises no drained(): the next goes at once.
        const auto next = [this, socket, offset] {
            // A 600 KiB payload goes as 256, 256 and 88 KiB; a piece left partly queued stops the
            // loop until drained().
            while (*offset < m_payload.size() && socket->isConnected() && socket->bytesToWrite() == 0) {
                const QByteArray piece = m_payload.mid(*offset, StreamPiece);
                *offset += piece.size();
                socket->write(piece);
            }
        };
        connect(socket, &LoopbackSocket::drained, this, next);
        next();
        break;
    }
    }
    Q_EMIT accepted();
}

qint64 DestinationServer::bytesSent(int i) const
{
    const LoopbackSocket *s = connection(i);
    return s ? s->bytesWritten() : 0;
}

LoopbackSocket *DestinationServer::connection(int i) const
{
    return i >= 0 && i < m_connections.size() ? m_connections.at(i).data() : nullptr;
}

QByteArray DestinationServer::received(int i) const
{
    const LoopbackSocket *s = connection(i);
    return s ? s->received() : QByteArray();
}

bool DestinationServer::peerEnded(int i) const
{
    const LoopbackSocket *s = connection(i);
    return s && s->peerEnded();
}

bool DestinationServer::isFinished(int i) const
{
    const LoopbackSocket *s = connection(i);
    return s && s->isClosed();
}

int DestinationServer::error(int i) const
{
    const LoopbackSocket *s = connection(i);
    return s ? s->error() : 0;
}
