/*
 * Answers CONNECT requests with a 403, a 407 or a tunnel. Bytes reach onClientData(), which cuts
 * them into request heads for answer(); that picks challenge() or openTunnel(), and from then on
 * relay() moves the data. Nothing is taken out of a socket's received() buffer, so the offsets in
 * Connection mark how far each stage has got. A Connection is the parent of its client socket and
 * the context of the signal handlers, which therefore end with it.
 */
#include "BasicAuthStandIn.h"

#include "LoopbackSocket.h"
#include "StandInConnection.h"

#include <QTimer>

namespace {

const QByteArray EndOfHead = QByteArrayLiteral("\r\n\r\n");
const QByteArray ChallengeHead = QByteArrayLiteral("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                   "Proxy-Authenticate: Basic realm=\"stand-in\"\r\n");
const QByteArray Established = QByteArrayLiteral("HTTP/1.1 200 Connection established\r\n\r\n");
const QByteArray BodyText = QByteArrayLiteral("<html>credentials, please</html>\n");

// The value of the Proxy-Authorization line of a request head, empty if none.
QByteArray authorization(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        const qsizetype colon = trimmed.indexOf(':');
        if (colon > 0 && trimmed.left(colon).trimmed().compare("Proxy-Authorization", Qt::CaseInsensitive) == 0)
            return trimmed.mid(colon + 1).trimmed();
    }
    return {};
}

} // namespace

// One client connection: where its next request head begins, whether a body
// is still being sent, and the tunnel once there is one.
struct BasicAuthStandIn::Connection : QObject {
    int index = 0;
    QPointer<LoopbackSocket> client;
    QPointer<LoopbackSocket> target;
    qsizetype headStart = 0;
    bool bodyPending = false;
    bool tunnel = false;
    qsizetype clientRelayed = 0;
    qsizetype targetRelayed = 0;
};

BasicAuthStandIn::BasicAuthStandIn(const QByteArray &user, const QByteArray &password, After407 after, QObject *parent)
    : QObject(parent), m_expected("Basic " + (user + ':' + password).toBase64()), m_after(after)
{
    connect(&m_listener, &LoopbackListener::accepted, this, &BasicAuthStandIn::serve);
}

QByteArray BasicAuthStandIn::received(int i) const
{
    const LoopbackSocket *client = i < m_connections.size() ? m_connections.at(i).data() : nullptr;
    return client ? client->received() : QByteArray();
}

void BasicAuthStandIn::serve(LoopbackSocket *client)
{
    auto *c = new Connection;
    c->setParent(this);
    // Taken before the append below, so the first connection gets 0 and the index matches its
    // place in m_connections, where received(i) looks it up.
    c->index = int(m_connections.size());
    c->client = client;
    client->setParent(c);
    m_connections.append(client);
    connect(client, &LoopbackSocket::readyRead, c, [this, c] { onClientData(c); });
    // An end that comes before the target is connected is not lost: relay() returns at once then,
    // and the connected handler calls it again. With a chunked body unfinished the socket stays
    // open, so the timer in challenge() can still write the rest.
    connect(client, &LoopbackSocket::peerEnd, c, [this, c] {
        if (c->target)
            relay(c);
        else if (!c->bodyPending)
            c->client->closeGracefully();
    });
}

void BasicAuthStandIn::onClientData(Connection *c)
{
    if (c->tunnel) {
        relay(c);
        return;
    }
    // Every complete head is a request, one after the other on this connection.
    for (;;) {
        const QByteArray &all = c->client->received();
        const qsizetype end = all.indexOf(EndOfHead, c->headStart);
        if (end < 0) {
            // An unfinished head may wait for more bytes up to 65536; one byte beyond that resets
            // the connection.
            if (all.size() - c->headStart > MaxRequestHead)
                c->client->resetNow();
            return;
        }
        const QByteArray head = all.mid(c->headStart, end + EndOfHead.size() - c->headStart);
        // For a first head of 40 bytes, end is 36 and headStart becomes 40, where the next request
        // or the tunnel data begins.
        c->headStart = end + EndOfHead.size();
        // Recorded before answer() runs, because challenge() sets bodyPending for this same
        // request and the flag must tell the state in which it arrived.
        m_requests.append({c->index, head, c->bodyPending});
        answer(c, head);
        // After a tunnel is opened, the remaining bytes belong to the target and must not be cut
        // into heads.
        if (c->tunnel || !c->client || c->client->isClosed())
            return;
    }
}

void BasicAuthStandIn::answer(Connection *c, const QByteArray &head)
{
    const quint16 target = StandInConnection::loopbackTarget(head);
    // The target is judged before the credentials, so a refused target gets a 403 even without a
    // Proxy-Authorization line.
    if (target == 0) {
        c->client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->client->closeGracefully();
        return;
    }
    if (authorization(head) != m_expected) {
        challenge(c);
        return;
    }
    openTunnel(c, target);
}

void BasicAuthStandIn::challenge(Connection *c)
{
    if (m_after == After407::Close) {
        c->client->write(ChallengeHead + "Content-Length: " + QByteArray::number(BodyText.size())
                         + "\r\nConnection: close\r\n\r\n" + BodyText);
        c->client->closeGracefully();
        return;
    }
    // The first chunk now, the second and the last one a moment later: the
    // next request belongs after the last chunk.
    const QByteArray first = BodyText.left(10);
    // BodyText has 33 bytes: 10 go out now under the hex size a, the other 23 later under 17.
    const QByteArray second = BodyText.mid(10);
    c->client->write(ChallengeHead + "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
                     + QByteArray::number(first.size(), 16) + "\r\n" + first + "\r\n");
    c->bodyPending = true;
    QTimer::singleShot(BodyPause, c, [c, second] {
        if (!c->client || c->client->isClosed())
            return;
        // The ";part=2" is a chunk extension, which a reader has to skip after the size; the zero
        // chunk ends the body.
        c->client->write(QByteArray::number(second.size(), 16) + ";part=2\r\n" + second + "\r\n0\r\n\r\n");
        c->bodyPending = false;
    });
}

void BasicAuthStandIn::openTunnel(Connection *c, quint16 port)
{
    c->tunnel = true;
    // Bytes sent early, right behind the request head, start here, so the first relay() passes
    // them to the target.
    c->clientRelayed = c->headStart;
    c->target = new LoopbackSocket(c);
    connect(c->target, &LoopbackSocket::connected, c, [this, c] {
        ++m_tunnels;
        // Written before relay(), so that the 200 precedes whatever the target sends.
        c->client->write(Established);
        relay(c);
    });
    connect(c->target, &LoopbackSocket::readyRead, c, [this, c] { relay(c); });
    connect(c->target, &LoopbackSocket::peerEnd, c, [this, c] { relay(c); });
    connect(c->target, &LoopbackSocket::failed, c, [c] {
        if (c->client)
            c->client->resetNow();
    });
    c->target->connectToPort(port);
}

// Both ways, and each end of stream once what came before it is passed on.
void BasicAuthStandIn::relay(Connection *c)
{
    if (!c->client || !c->target || !c->target->isConnected())
        return;
    const QByteArray &up = c->client->received();
    c->target->write(up.mid(c->clientRelayed));
    c->clientRelayed = up.size();
    const QByteArray &down = c->target->received();
    c->client->write(down.mid(c->targetRelayed));
    c->targetRelayed = down.size();
    // Either end of stream ends the whole tunnel, as squid and tinyproxy do.
    if (c->client->peerEnded() || c->target->peerEnded()) {
        c->client->closeGracefully();
        c->target->closeGracefully();
    }
}
