#pragma once

#include "ClientOwner.h"
#include "EventListener.h"
#include "UniqueDescriptor.h"

#include <QSocketNotifier>
#include <QTimer>

#include <memory>

// EventListener on a non-blocking POSIX socket bound to 127.0.0.1, watched by
// a QSocketNotifier on the one event loop. Each accepted client's owner is
// checked (ClientOwner) before it is announced.
class PosixListener final : public EventListener {
    Q_OBJECT
public:
    // Clients come in bursts where several are served at once (a browser's
    // six connections, a connection pool): a backlog that is full makes the
    // kernel drop their handshakes, retried only a second and more later.
    // Where one client is served at a time, those beyond it are refused once
    // accepted, as before.
    static constexpr int ListenBacklog = 128;
    // A client is accepted only while this many descriptors are free besides
    // its own: its proxy connection and the listener made again after it take
    // one each, and a host look-up, a thread's wake-up pipe or a sanitizer's
    // check take a few of their own now and then. A process with none left
    // fails in whatever needs one next; a client for whom there are too few
    // waits in the backlog, as when accept() itself fails, and is accepted
    // once closing connections have given theirs back.
    static constexpr int SpareDescriptors = 8;

    explicit PosixListener(QObject *parent = nullptr);
    ~PosixListener() override;

    void setLocalPort(qint32 port) override { m_localPort = port; }
    qint32 localPort() const override { return m_localPort; }
    [[nodiscard]] SocketError listen() override;
    void close() override;
    AcceptedConnection take(qint32 requestId) override;
    void refuse(qint32 requestId) override;
    void setClientUsers(ClientUsers users) override { m_clientUsers = users; }
    void setTimeLimits(const TimeLimits &limits) override;
    // How the owner of a client is found (tests make it fail).
    void setClientOwner(const ClientOwner &owner) { m_clientOwner = owner; }

private:
    void acceptIncoming();
    // The check of an accepted client: false (and the client reset,
    // clientRefused raised) when it is not this user's to serve.
    bool admits(int fd);
    void backOff();

    qint32 m_localPort = 0;
    UniqueDescriptor m_fd;
    // Made with each listening descriptor, dropped with it.
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retryTimer;
    // The client announced and not yet taken or refused.
    AcceptedConnection m_pending;
    qint32 m_nextRequestId = 0;
    ClientUsers m_clientUsers = ClientUsers::OwnUser;
    ClientOwner m_clientOwner;
};
