#pragma once

#include "EventListener.h"
#include "EventSocket.h"
#include "TunnelEnd.h"
#include "TunnelLogSink.h"
#include "TunnelPolicy.h"
#include "TunnelRelay.h"
#include "TunnelSettings.h"

#include <QObject>
#include <QString>

#include <memory>

// One of the slots in which --keep-listening carries a tunnel: a client
// connection and its own proxy connection, with an engine made for each
// tunnel, exactly as the one tunnel of --listen (greeting, CONNECT request and
// its proxy stage, held early bytes, half-close, closing pair).
//
// The slot is used again: once its tunnel has ended it serves the next
// client. Its two sockets stay for the whole run, since the lingering closes
// of their ended connections still deliver what they were owed. A client that
// has ended its stream while its tunnel is open can give the slot up
// (handOff): its engine goes on with the pair of connections by itself, one
// member of the process's closing budget, until the reply has been delivered.
class ClientTunnel final : public QObject {
    Q_OBJECT
public:
    ClientTunnel(const TunnelSettings &settings, const TunnelPolicy &policy, QObject *parent = nullptr);

    // Carries the client the listener announced as requestId, as tunnel
    // number, logged to log (kept until the tunnel has truly ended).
    void serve(EventListener &listener, qint32 requestId, qint32 number, std::unique_ptr<TunnelLogSink> log);
    // Ends the tunnel now with a reset, and those it handed on (the program is ending).
    void abort();
    // The client has ended its stream: its tunnel goes on by itself and the
    // slot is free (true), or it cannot be yet (its proxy connection is still
    // being made, say).
    bool handOff();

    bool isBusy() const { return m_tunnel != nullptr; }

Q_SIGNALS:
    // A tunnel's engine was made, for the client from this address and port
    // (-v watches it; it is deleted once it has ended).
    void tunnelMade(qint32 number, TunnelRelay *tunnel, const QString &address, quint16 port);
    // The slot may serve the next client.
    void freed();

private:
    void letGo();

    const TunnelSettings &m_settings;
    TunnelPolicy m_policy;
    EventSocket *m_client;
    EventSocket *m_proxy;
    // The tunnel the slot carries now; null while free.
    TunnelRelay *m_tunnel = nullptr;
};
