#pragma once

#include "EventSocket.h"
#include "MemoryBudget.h"
#include "ProxyHandshake.h"
#include "TimeLimits.h"
#include "TunnelLogSink.h"
#include "TunnelRelay.h"
#include "TunnelSettings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// One of the tunnels that --keep-listening serves at the same time: a client
// connection, its own proxy connection and the engine between them, exactly
// as the one tunnel of --listen (greeting, CONNECT request and its proxy
// stage, held early bytes, half-close, closing pair).
//
// A slot that is used again: once its tunnel has ended it serves the next
// client. Its sockets stay for the whole run, since the lingering closes of
// their ended connections still deliver what they were owed.
class ClientTunnel final : public QObject {
    Q_OBJECT
public:
    // What every tunnel of a listener shares.
    struct Setup {
        TimeLimits limits;
        std::function<ProxyHandshake *()> makeStage;
        // The client gets the greeting and is told as the window tells it;
        // without, a plain forwarded port (--raw).
        bool greeting = true;
        QString proxyLabel;
        MemoryBudget *budget = nullptr;
    };

    ClientTunnel(const TunnelSettings &settings, const Setup &setup, QObject *parent = nullptr);

    // Carries the client the listener announced as requestId, tunnel number
    // number, logged to log (kept until the tunnel has ended).
    void serve(EventSocket &listener, qint32 requestId, qint32 number, std::unique_ptr<TunnelLogSink> log);
    // Ends the tunnel now with a reset (the program is ending).
    void abort();

    bool isBusy() const { return m_relay.carriesClient(); }
    qint32 number() const { return m_number; }
    TunnelRelay &relay() { return m_relay; }

Q_SIGNALS:
    // The client is carried now, from this address and port.
    void clientAccepted(const QString &address, quint16 port);
    // The tunnel has ended and this slot may serve the next client.
    void freed();

private:
    void onEnded();

    EventSocket *m_client;
    EventSocket *m_proxy;
    TunnelRelay m_relay;
    std::unique_ptr<TunnelLogSink> m_log;
    qint32 m_number = 0;
    bool m_greeting = true;
};
