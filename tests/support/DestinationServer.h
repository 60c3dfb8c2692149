#pragma once

#include "LoopbackListener.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class LoopbackSocket;

// The far end of a tunnel: a peer on 127.0.0.1 at a kernel-chosen port that
// records everything each connection sends it and answers by a mode.
class DestinationServer : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        // Sends every byte back.
        Echo,
        // Sends the payload at once, then ends the connection (an orderly close).
        SendThenClose,
        // Sends the payload at once (if any) and keeps the connection open.
        Record,
        // Waits for the peer's end of stream, then sends the payload and closes:
        // a server that answers a request which ends with end-of-file.
        ReplyAfterPeerEnd,
        // Sends the payload a piece at a time, the next once the one before
        // has left, and keeps the connection open: a large payload to many
        // connections without a copy for each.
        Stream,
    };

    explicit DestinationServer(Mode mode, const QByteArray &payload = {}, QObject *parent = nullptr);

    bool isListening() const { return m_listener.isListening(); }
    quint16 port() const { return m_listener.port(); }

    int connectionCount() const { return int(m_connections.size()); }
    // Stream: payload bytes connection i has handed to its kernel.
    qint64 bytesSent(int i = 0) const;
    // What connection i (in the order accepted) has sent so far.
    QByteArray received(int i = 0) const;
    // Connection i has ended its sending side.
    bool peerEnded(int i = 0) const;
    // Connection i is closed on our side (after our orderly close or a failure).
    bool isFinished(int i = 0) const;
    // errno of a failure on connection i (a reset, say), 0 if none.
    int error(int i = 0) const;
    LoopbackSocket *connection(int i = 0) const;

Q_SIGNALS:
    void accepted();

private:
    static constexpr qsizetype StreamPiece = 256 * 1024;

    void serve(LoopbackSocket *socket);

    Mode m_mode;
    QByteArray m_payload;
    LoopbackListener m_listener;
    QList<QPointer<LoopbackSocket>> m_connections;
};
