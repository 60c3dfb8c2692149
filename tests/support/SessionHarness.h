#pragma once

#include "DestinationServer.h"
#include "EditableTunnelSettings.h"
#include "LoopbackSocket.h"
#include "ProxyStandIn.h"
#include "TunnelSession.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

// A TunnelSession on real sockets with everything around it on loopback: the
// editable fields, a scripted proxy (relaying to `destination` unless its
// script is changed) and the clients. bringTo() drives it into each state of
// the session, so that tables can run one check against every state.
class SessionHarness : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Listening, Opening, Relaying, ProxyFailed };
    Q_ENUM(State)

    static constexpr int Wait = 5000;

    explicit SessionHarness(QObject *parent = nullptr);

    // The fields point at `proxy` and `destination`; nothing listens yet.
    EditableTunnelSettings settings;
    // Records what arrives and, like most servers, closes once the client's
    // end of stream has reached it.
    DestinationServer destination{DestinationServer::Mode::ReplyAfterPeerEnd};
    ProxyStandIn proxy;
    TunnelSession session{settings, nullptr};
    quint16 listenPort = 0;
    QStringList listeningFailures;
    // The client of the last bringTo(), if that state has one.
    QPointer<LoopbackSocket> client;

    // Empty on success, else what did not happen.
    [[nodiscard]] QString bringTo(State state);
    // startListening() on a port that was free a moment ago (or the given one).
    [[nodiscard]] QString startListening(quint16 port = 0);
    // A new client of the session's listening port, owned by the harness
    // (with the given receive buffer size, if not 0).
    LoopbackSocket *connectClient(int receiveBufferSize = 0);

    // What a client gets first: the two greeting lines, 79 bytes.
    static QByteArray greeting();
    static QByteArray connectRequest(const QByteArray &host, quint16 port);
    // Outcome of a connection attempt to 127.0.0.1:port: 0 if it connected,
    // else the errno (ECONNREFUSED when nothing listens).
    static int connectOutcome(quint16 port);
    // Whether a socket listens on 127.0.0.1:port, found without connecting to it
    // (a connection would be taken for a client).
    static bool isListenedOn(quint16 port);
};
