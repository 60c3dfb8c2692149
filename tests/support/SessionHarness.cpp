#include "SessionHarness.h"

#include "LoopbackListener.h"

#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ConnectOutcomeLimit = 2000;


} // namespace

SessionHarness::SessionHarness(QObject *parent) : QObject(parent)
{
    settings.proxy = QStringLiteral("127.0.0.1");
    settings.proxyPort = QString::number(proxy.port());
    settings.dest = QStringLiteral("127.0.0.1");
    settings.destPort = QString::number(destination.port());
    connect(&session, &TunnelSession::listeningFailed, this,
            [this](const QString &port, const QString &reason) { listeningFailures << port + QStringLiteral(": ") + reason; });
}

QByteArray SessionHarness::greeting()
{
    return QByteArrayLiteral("|Qu/1.5| Welcome to Quorvel 1.5 beta!\r\n"
                             "|Qu/1.5| You will now be redirected...\r\n");
}

QByteArray SessionHarness::connectRequest(const QByteArray &host, quint16 port)
{
    return "CONNECT " + host + ':' + QByteArray::number(port) + " HTTP/1.0\r\n\r\n";
}

QString SessionHarness::startListening(quint16 port)
{
    listenPort = port ? port : LoopbackListener::unusedPort();
    settings.listen = QString::number(listenPort);
    // Failures from earlier calls stay in the list, so only growth counts: with two entries
    // before, a third means that this call failed.
    const qsizetype failuresBefore = listeningFailures.size();
    session.startListening(settings.listen);
    if (listeningFailures.size() != failuresBefore)
        return QStringLiteral("listening failed: ") + listeningFailures.last();
    return {};
}

LoopbackSocket *SessionHarness::connectClient(int receiveBufferSize)
{
    auto *socket = new LoopbackSocket(this);
    socket->setReceiveBufferSize(receiveBufferSize);
    socket->connectToPort(listenPort);
    return socket;
}

// Returns an empty text once the state is reached, else what went wrong. Idle touches nothing; the
// other states start listening, so they expect a harness that is not listening yet.
QString SessionHarness::bringTo(State state)
{
    if (state == State::Idle)
        return {};
    // The hold has to be in place before the client connects, or the session could reach the proxy
    // at once and leave the opening state.
    if (state == State::Opening && !proxy.holdConnections())
        return QStringLiteral("the kernel does not hold connections to a full accept queue");
    // Nothing is expected to listen on an unused port, so the session's connection to the proxy
    // gets refused.
    if (state == State::ProxyFailed)
        settings.proxyPort = QString::number(LoopbackListener::unusedPort());
    if (QString why = startListening(); !why.isEmpty())
        return why;
    if (state == State::Listening)
        return isListenedOn(listenPort) ? QString() : QStringLiteral("nothing listens after startListening");

    client = connectClient();
    QByteArray expected = greeting();
    if (state == State::Relaying)
        expected += proxy.script().answer;
    // Waits for the length only and compares the content afterwards, so wrong bytes are reported
    // at once instead of after the full time limit.
    if (!QTest::qWaitFor([&] { return client->received().size() >= expected.size(); }, Wait))
        return QStringLiteral("the client got only: ") + QString::fromLatin1(client->received().toPercentEncoding());
    // A prefix is enough, because the error report of ProxyFailed may already follow the greeting.
    if (!client->received().startsWith(expected))
        return QStringLiteral("the client got: ") + QString::fromLatin1(client->received().toPercentEncoding());
    switch (state) {
    case State::Opening:
        if (proxy.connectionCount() != 0)
            return QStringLiteral("the proxy connection came up while held");
        break;
    case State::Relaying:
        if (!QTest::qWaitFor([&] { return destination.connectionCount() == 1 && session.tunnelFlag() == 1; }, Wait))
            return QStringLiteral("no tunnel to the destination");
        break;
    case State::ProxyFailed:
        // The report's wording is left open: it is whatever follows the greeting up to a line end.
        // The size has to be checked too, as the greeting itself ends in CRLF.
        if (!QTest::qWaitFor([&] { return client->received().endsWith("\r\n") && client->received().size() > expected.size(); }, Wait))
            return QStringLiteral("no error report; the client got: ")
                   + QString::fromLatin1(client->received().toPercentEncoding());
        break;
    default:
        break;
    }
    return {};
}

// Gives 0 when the connection is established, otherwise the errno value, such as ECONNREFUSED for
// a port without a listener.
int SessionHarness::connectOutcome(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const sockaddr_in addr = LoopbackListener::loopbackAddress(port);
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // The socket turns writable on failure as well as on success, so SO_ERROR has to tell
            // them apart; it replaces EINPROGRESS in err with 0 or the real error. No event within
            // the limit counts as ETIMEDOUT.
            if (::poll(&p, 1, ConnectOutcomeLimit) == 1) {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ETIMEDOUT;
            }
        }
    }
    ::close(fd);
    return err;
}

// Tries to bind instead of connecting, so a listener under test sees no extra connection.
bool SessionHarness::isListenedOn(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // With SO_REUSEADDR Linux lets us bind beside connections and TIME_WAIT
    // remnants on the port, but never beside a listening socket.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = LoopbackListener::loopbackAddress(port);
    // Only EADDRINUSE counts as a listener, not another bind error, and errno is read before
    // close() can change it.
    const bool inUse = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return inUse;
}
