#pragma once

#include "EventListener.h"

#include <QPointer>

#include <memory>

class Journal;
class ScriptedEventSocket;

// The listening half of a scripted socket, for a WinsockIn made of the two:
// its listening state (the local port, whether it listens, the client
// announced and not yet taken) is the socket's, so a test drives and reads
// one object, and the journal shows WinsockIn's steps under one name
// ("In.localPort 1080", "In.listen", "In.accept 7", "In.close").
//
// Made on its own, it is a listener of a name of its own (the command's
// listener, open for the whole run), whose take and refuse are journaled too.
class ScriptedListener final : public EventListener {
    Q_OBJECT
public:
    // The listening half of socket (ScriptedEventSocket::listener() makes it).
    explicit ScriptedListener(ScriptedEventSocket &socket);
    // On its own, journaling as name into journal.
    ScriptedListener(const char *name, Journal &journal, QObject *parent = nullptr);
    ~ScriptedListener() override;

    // Where its state lives and its events are raised (raiseConnectionRequest).
    ScriptedEventSocket &socket() { return *m_socket; }

    void setLocalPort(qint32 port) override;
    qint32 localPort() const override;
    [[nodiscard]] SocketError listen() override;
    void close() override;
    AcceptedConnection take(qint32 requestId) override;
    void refuse(qint32 requestId) override;
    void setClientUsers(ClientUsers users) override { m_clientUsers = users; }
    void setTimeLimits(const TimeLimits &) override {}

    ClientUsers clientUsers() const { return m_clientUsers; }

private:
    ScriptedEventSocket *m_socket;
    // On its own: the state it keeps.
    std::unique_ptr<ScriptedEventSocket> m_own;
    ClientUsers m_clientUsers = ClientUsers::OwnUser;
};
