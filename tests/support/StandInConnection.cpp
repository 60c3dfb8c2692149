/*
 * Serves one client of a scripted loopback proxy, driven entirely by socket and timer signals.
 * Client bytes are collected until the request head is complete, the target is checked, and after
 * an optional delay the script either sends its answer directly or connects to the target first.
 * Once the answer is out, both directions are relayed from the sockets' accumulated bytes, with an
 * offset per direction marking what has been passed on. Bytes or ends of stream that arrive before
 * that point are not lost: answerSent() catches up on them.
 */
#include "StandInConnection.h"

#include "LoopbackSocket.h"

namespace {

const QByteArray EndOfHead = QByteArrayLiteral("\r\n\r\n");

} // namespace

StandInConnection::StandInConnection(LoopbackSocket *client, const StandInScript &script, QObject *parent)
    : QObject(parent), m_script(script), m_client(client)
{
    client->setParent(this);
    m_byteTimer.setInterval(OneByteInterval);
    connect(&m_byteTimer, &QTimer::timeout, this, &StandInConnection::writeNextAnswerByte);
    connect(client, &LoopbackSocket::readyRead, this, &StandInConnection::onClientData);
    connect(client, &LoopbackSocket::peerEnd, this, &StandInConnection::onEnded);
    connect(client, &LoopbackSocket::failed, this, [this] {
        if (m_target)
            m_target->closeGracefully();
    });
}

QByteArray StandInConnection::received() const
{
    return m_client ? m_client->received() : QByteArray();
}

bool StandInConnection::clientEnded() const
{
    return m_client && m_client->peerEnded();
}

bool StandInConnection::isFinished() const
{
    return !m_client || m_client->isClosed();
}

quint16 StandInConnection::loopbackTarget(const QByteArray &request)
{
    const qsizetype lineEnd = request.indexOf("\r\n");
    const QByteArray line = request.left(lineEnd);
    if (!line.startsWith("CONNECT "))
        return 0;
    const qsizetype versionAt = line.lastIndexOf(" HTTP/");
    // In "CONNECT HTTP/1.0" the match is at 7, sharing the space after the method; the length
    // passed to mid() would then be -1, which means "to the end".
    if (versionAt < 8)
        return 0;
    const QByteArray authority = line.mid(8, versionAt - 8);
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon < 0)
        return 0;
    const QByteArray host = authority.left(colon).toLower();
    const QByteArray portText = authority.mid(colon + 1);
    if (host != "127.0.0.1" && host != "localhost")
        return 0;
    // Five digits at most keep the number within an int; 99999 gets this far and fails the range
    // check below.
    if (portText.isEmpty() || portText.size() > 5)
        return 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return 0;
    }
    const int port = portText.toInt();
    return port >= 1 && port <= 65535 ? quint16(port) : 0;
}

void StandInConnection::onClientData()
{
    // A stored request means the head has been dealt with, so anything newer is tunnel data.
    if (!m_request.isEmpty()) {
        relayFromClient();
        return;
    }
    const QByteArray &all = m_client->received();
    const qsizetype end = all.indexOf(EndOfHead);
    if (end < 0) {
        if (all.size() > MaxRequestHead)
            refuse(QByteArrayLiteral("HTTP/1.0 400 Bad Request\r\n\r\n"));
        return;
    }
    m_request = all.left(end + EndOfHead.size());
    // Relaying starts after the head: with a 60-byte head and 10 more bytes in the same read, the
    // offset is 60 and those 10 go to the target later.
    m_clientRelayed = m_request.size();
    Q_EMIT requestComplete();
    // Whatever the script says: a target off this machine is never connected to.
    if (loopbackTarget(m_request) == 0) {
        refuse(QByteArrayLiteral("HTTP/1.0 403 Forbidden\r\n\r\n"));
        return;
    }
    if (m_script.answerDelay > 0)
        QTimer::singleShot(m_script.answerDelay, this, &StandInConnection::proceed);
    else
        proceed();
}

void StandInConnection::proceed()
{
    // The client may have gone away during the answer delay.
    if (!m_client || m_client->isClosed())
        return;
    if (m_script.mode == StandInScript::Mode::Relay)
        connectTarget(loopbackTarget(m_request));
    else
        startAnswer();
}

void StandInConnection::connectTarget(quint16 port)
{
    m_triedTarget = true;
    m_target = new LoopbackSocket(this);
    connect(m_target, &LoopbackSocket::connected, this, &StandInConnection::startAnswer);
    connect(m_target, &LoopbackSocket::readyRead, this, &StandInConnection::relayFromTarget);
    connect(m_target, &LoopbackSocket::peerEnd, this, &StandInConnection::onEnded);
    connect(m_target, &LoopbackSocket::failed, this, [this] {
        // A status line is only possible before the answer is complete; afterwards it would land
        // in the tunnelled data, so the client is just closed.
        if (!m_answerDone)
            refuse(QByteArrayLiteral("HTTP/1.0 502 Bad Gateway\r\n\r\n"));
        else if (m_client)
            m_client->closeGracefully();
    });
    m_target->connectToPort(port);
}

void StandInConnection::startAnswer()
{
    if (!m_client)
        return;
    if (m_script.oneByteWrites && !m_script.answer.isEmpty()) {
        m_byteTimer.start();
        return;
    }
    m_client->write(m_script.answer);
    answerSent();
}

// One byte per timer tick: the default 39-byte answer takes 39 ticks of 2 ms, about 78 ms. Only
// the last byte triggers answerSent().
void StandInConnection::writeNextAnswerByte()
{
    if (!m_client || m_answerOffset >= m_script.answer.size()) {
        m_byteTimer.stop();
        return;
    }
    m_client->write(m_script.answer.mid(m_answerOffset, 1));
    if (++m_answerOffset == m_script.answer.size()) {
        m_byteTimer.stop();
        answerSent();
    }
}

void StandInConnection::answerSent()
{
    m_answerDone = true;
    if (m_script.mode == StandInScript::Mode::Canned) {
        // If the client has already ended, there is no later end to wait for, so this falls
        // through to a full close.
        if (m_script.halfCloseAfterAnswer && !m_client->peerEnded()) {
            m_client->shutdownWrite();
            return;
        }
        if (m_script.closeAfterAnswer || m_client->peerEnded())
            m_client->closeGracefully();
        return;
    }
    // Bytes that came with or after the request, and what the target sent meanwhile.
    relayFromClient();
    relayFromTarget();
    // An end of stream that came before the answer was done made onEnded() return early, so it is
    // handled now.
    onEnded();
}

void StandInConnection::relayFromClient()
{
    // Returning here leaves the offset alone, so the bytes stay due for a later call.
    if (!m_target || !m_target->isConnected() || !m_answerDone || !m_client)
        return;
    const QByteArray &all = m_client->received();
    m_target->write(all.mid(m_clientRelayed));
    m_clientRelayed = all.size();
}

void StandInConnection::relayFromTarget()
{
    if (!m_target || !m_answerDone || !m_client)
        return;
    const QByteArray &all = m_target->received();
    m_client->write(all.mid(m_targetRelayed));
    m_targetRelayed = all.size();
}

// Each end of stream is passed on once what came before it has been relayed;
// once both directions have ended, both connections close.
void StandInConnection::onEnded()
{
    if (!m_client)
        return;
    // Nothing to relay to: the session's end of stream ends the connection.
    const bool noTunnel = m_request.isEmpty() || m_refused || m_script.mode == StandInScript::Mode::Canned;
    if (noTunnel) {
        // A client that ends its side right after the request still gets its canned answer;
        // answerSent() then closes.
        const bool answerPending = !m_request.isEmpty() && !m_refused && !m_answerDone;
        if (m_client->peerEnded() && !answerPending)
            m_client->closeGracefully();
        return;
    }
    if (!m_answerDone || !m_target)
        return;
    // Relay before shutting down either side, since nothing can be written after the shutdown.
    relayFromClient();
    relayFromTarget();
    if (m_client->peerEnded())
        m_target->shutdownWrite();
    if (m_target->peerEnded())
        m_client->shutdownWrite();
    if (m_client->peerEnded() && m_target->peerEnded()) {
        m_client->closeGracefully();
        m_target->closeGracefully();
    }
}

void StandInConnection::refuse(const QByteArray &status)
{
    // Makes onEnded() treat the connection as having no tunnel; stopping the timer keeps leftover
    // answer bytes from following the status.
    m_refused = true;
    m_byteTimer.stop();
    if (m_target)
        m_target->closeGracefully();
    if (m_client) {
        m_client->write(status);
        m_client->closeGracefully();
    }
}
