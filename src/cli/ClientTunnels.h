#pragma once

#include "ClientRefusal.h"
#include "ClientTunnel.h"
#include "EventListener.h"
#include "SocketError.h"
#include "TunnelPolicy.h"
#include "TunnelLogSink.h"
#include "TunnelSettings.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// --keep-listening: one listener for the whole run and up to maxClients
// tunnels at the same time, each a ClientTunnel of its own. A client beyond
// that is reset at once, before anything is read from it, sent to it or
// logged, and overLimit() says so; the listener goes on. Tunnels are numbered
// 1, 2, 3 ... in the order their clients were accepted, and each gets its own
// log sink for that number.
//
// Slots are made as clients come, at most maxClients of them, and each is
// used again once its tunnel has ended: what the process holds for its
// tunnels is bounded by the number of slots (and their queues by the memory
// budget the policy hands in), however many clients come and go.
class ClientTunnels final : public QObject {
    Q_OBJECT
public:
    using MakeLog = std::function<std::unique_ptr<TunnelLogSink>(qint32 number)>;

    ClientTunnels(const TunnelSettings &settings, const TunnelPolicy &policy, int maxClients, MakeLog makeLog,
                  QObject *parent = nullptr);

    void setClientUsers(EventListener::ClientUsers users) { m_listener->setClientUsers(users); }
    [[nodiscard]] SocketError listen(quint16 port);
    // Ends every tunnel now with a reset, and listening (the program is ending).
    void abortAll();

    int maxClients() const { return m_maxClients; }
    quint16 port() const { return quint16(m_listener->localPort()); }

Q_SIGNALS:
    // A tunnel's engine was made for the client from this address and port.
    void tunnelMade(qint32 number, TunnelRelay *tunnel, const QString &address, quint16 port);
    // A client came while maxClients tunnels were open, and was reset.
    void overLimit();
    // The listener reset a client that is not this user's.
    void clientRefused(const ClientRefusal &refusal);

private:
    void onConnectionRequest(qint32 requestId);
    ClientTunnel *freeSlot();

    const TunnelSettings &m_settings;
    TunnelPolicy m_policy;
    int m_maxClients;
    MakeLog m_makeLog;
    EventListener *m_listener;
    QList<ClientTunnel *> m_slots;
    // Ended tunnels' slots, the one freed last at the end (used first).
    QList<ClientTunnel *> m_free;
    qint32 m_lastNumber = 0;
};
