/*
 * Plays a socket from memory: calls from the session become journal entries through note(), and
 * the raise functions emit the signals a network would cause. Input given to raiseDataArrival()
 * waits in m_received until getData() takes it or the connection ends. Output is only collected in
 * m_sent, and no operation raises a signal by itself, so the test decides when each event comes.
 */
#include "ScriptedEventSocket.h"

#include <utility>

ScriptedEventSocket::ScriptedEventSocket(const QString &name, Journal &journal, QObject *parent)
    : EventSocket(parent), m_name(name), m_journal(journal)
{
}

void ScriptedEventSocket::note(const QString &step)
{
    m_journal.add(m_name + QLatin1Char('.') + step);
}

// Like the real socket: the old connection, its queue, its unread input and
// its pause all end here; the local port stays.
void ScriptedEventSocket::close()
{
    note(QStringLiteral("close"));
    m_carriesAccepted = false;
    m_received.clear();
    m_bytesToWrite = 0;
    m_paused = false;
}

void ScriptedEventSocket::abort()
{
    // Leaves the same state behind as close(); only the journal entry tells the two apart.
    note(QStringLiteral("abort"));
    m_carriesAccepted = false;
    m_received.clear();
    m_bytesToWrite = 0;
    m_paused = false;
}

void ScriptedEventSocket::setLocalPort(qint32 port)
{
    note(QStringLiteral("localPort %1").arg(port));
    m_localPort = port;
}

SocketError ScriptedEventSocket::listen()
{
    note(QStringLiteral("listen"));
    return m_listenError;
}

void ScriptedEventSocket::accept(qint32 requestId)
{
    note(QStringLiteral("accept %1").arg(requestId));
    // From here until close() or abort() the peer's addresses can be read. The request id is
    // journalled but not checked against the one raised.
    m_carriesAccepted = true;
}

void ScriptedEventSocket::connectTo(const QString &host, const QString &port)
{
    note(QStringLiteral("connect %1:%2").arg(host, port));
}

void ScriptedEventSocket::sendData(const QByteArray &data)
{
    note(QStringLiteral("send ") + Journal::bytesText(data));
    // Neither close() nor abort() clears this, so it runs on across connections.
    m_sent += data;
}

QByteArray ScriptedEventSocket::getData()
{
    note(QStringLiteral("getData"));
    // Hands over all waiting bytes and leaves the buffer empty, so a second call without new data
    // returns nothing.
    return std::exchange(m_received, {});
}

QString ScriptedEventSocket::remoteHost() const
{
    return m_carriesAccepted ? m_peerHost : QString();
}

QString ScriptedEventSocket::remoteHostIP() const
{
    return m_carriesAccepted ? m_peerIP : QString();
}

void ScriptedEventSocket::shutdownWrite()
{
    note(QStringLiteral("shutdownWrite"));
}

void ScriptedEventSocket::setReadingPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    note(paused ? QStringLiteral("pause") : QStringLiteral("resume"));
}

void ScriptedEventSocket::setConnectTimeout(int milliseconds)
{
    note(QStringLiteral("connectTimeout %1").arg(milliseconds));
}

void ScriptedEventSocket::setPeer(const QString &host, const QString &ip)
{
    m_peerHost = host;
    m_peerIP = ip;
}

void ScriptedEventSocket::raiseConnectionRequest(qint32 requestId)
{
    Q_EMIT connectionRequest(requestId);
}

void ScriptedEventSocket::raiseDataArrival(const QByteArray &bytes)
{
    m_received += bytes;
    // Reports everything that waits, not just the new bytes: 2 unread bytes followed by 3 more are
    // announced as 5.
    Q_EMIT dataArrival(m_received.size());
}

void ScriptedEventSocket::raiseConnected()
{
    Q_EMIT connected();
}

void ScriptedEventSocket::raiseClosed()
{
    Q_EMIT closed();
}

void ScriptedEventSocket::raiseError(qint16 number, const QString &description)
{
    Q_EMIT errorOccurred(number, description);
}

void ScriptedEventSocket::raiseSendProgress(qint64 stillQueued)
{
    // Set before the signal, so a slot that asks bytesToWrite() gets the same number as its
    // argument.
    m_bytesToWrite = stillQueued;
    Q_EMIT sendProgress(stillQueued);
}
