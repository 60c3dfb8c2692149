/*
 * Forwards each listening call to one ScriptedEventSocket, either borrowed from the caller or
 * owned through m_own.
 */
#include "ScriptedListener.h"

#include "ScriptedEventSocket.h"

ScriptedListener::ScriptedListener(ScriptedEventSocket &socket) : m_socket(&socket) {}

ScriptedListener::ScriptedListener(const char *name, Journal &journal, QObject *parent)
    : EventListener(parent), m_own(std::make_unique<ScriptedEventSocket>(name, journal))
{
    // Assigned in the body because m_socket is declared before m_own, so an initialiser would read
    // m_own before its construction.
    m_socket = m_own.get();
    m_socket->m_listener = this;
    m_socket->m_listenerJournalsItsSteps = true;
}

ScriptedListener::~ScriptedListener()
{
    // Null when the socket is borrowed, whose m_listener is then left alone.
    if (m_own)
        m_own->m_listener = nullptr;
}

void ScriptedListener::setLocalPort(qint32 port)
{
    m_socket->setLocalPort(port);
}

qint32 ScriptedListener::localPort() const
{
    return m_socket->localPort();
}

SocketError ScriptedListener::listen()
{
    return m_socket->listen();
}

void ScriptedListener::close()
{
    m_socket->stopListening();
}

AcceptedConnection ScriptedListener::take(qint32 requestId)
{
    return m_socket->takePending(requestId);
}

void ScriptedListener::refuse(qint32 requestId)
{
    m_socket->refusePending(requestId);
}
