// ClientOwner on real loopback connections: the owner of a client's end is
// found by socket diagnostics and by /proc/net alone, for this process's own
// clients and for a client run as another user, over IPv4, IPv6 and IPv4
// mapped into IPv6; an owner
// that cannot be found is reported with the reason and never counts as this user.
#include "ClientOwner.h"
#include "OtherUserClient.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QDir>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Wait = 5000;
// setpriv as root turns the client into this user and group ("nobody").
constexpr uid_t OtherUser = 65534;

enum class Lookup { Diagnostics, ProcOnly, DiagnosticsFailing };

ClientOwner ownerFinder(Lookup lookup)
{
    switch (lookup) {
    case Lookup::Diagnostics:
        return ClientOwner();
    case Lookup::ProcOnly:
        return ClientOwner({}, ClientOwner::defaultProcNetDirectory());
    case Lookup::DiagnosticsFailing:
        break;
    }
    return ClientOwner(
        [](const ClientOwner::Endpoints &) {
            ClientOwner::Answer a;
            a.reason = QStringLiteral("socket diagnostics made to fail");
            return a;
        },
        ClientOwner::defaultProcNetDirectory());
}

ClientOwner::Source expectedSource(Lookup lookup)
{
    return lookup == Lookup::Diagnostics ? ClientOwner::Source::SocketDiagnostics : ClientOwner::Source::ProcNet;
}

QTcpSocket *acceptOne(QTcpServer *server)
{
    if (!server->hasPendingConnections() && !server->waitForNewConnection(Wait))
        return nullptr;
    return server->nextPendingConnection();
}

// A loopback connection within this process: the listener, its client and
// the socket accepted from it, whose owner the tests look for.
struct OwnConnection {
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> accepted;

    // Listens on host, port 0; false where host is not configured here.
    bool listen(const QHostAddress &host) { return server.listen(host, 0); }
    // Connects the client and takes its connection; false if none came.
    bool connect()
    {
        client.connectToHost(server.serverAddress(), server.serverPort());
        accepted.reset(acceptOne(&server));
        return accepted != nullptr;
    }
    int acceptedDescriptor() const { return static_cast<int>(accepted->socketDescriptor()); }
};

} // namespace

Q_DECLARE_METATYPE(Lookup)

class tst_ClientOwner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sameUserClient_data();
    void sameUserClient();
    void mappedIpv4Client_data();
    void mappedIpv4Client();
    void ipv6SocketClient_data();
    void ipv6SocketClient();
    void otherUserClient_data();
    void otherUserClient();
    void goneClientHasNoOwner_data();
    void goneClientHasNoOwner();
    void unreadableProcNetHasNoOwner();
    void notAnInternetSocket();
    void keptSocketNeedsNoNewDescriptor();
};

void tst_ClientOwner::sameUserClient_data()
{
    QTest::addColumn<QHostAddress>("host");
    QTest::addColumn<Lookup>("lookup");
    const std::pair<const char *, QHostAddress> hosts[] = {{"IPv4", QHostAddress(QHostAddress::LocalHost)},
                                                           {"IPv6", QHostAddress(QHostAddress::LocalHostIPv6)}};
    for (const auto &[name, host] : hosts) {
        QTest::addRow("%s, socket diagnostics", name) << host << Lookup::Diagnostics;
        QTest::addRow("%s, /proc/net only", name) << host << Lookup::ProcOnly;
        QTest::addRow("%s, /proc/net after failed diagnostics", name) << host << Lookup::DiagnosticsFailing;
    }
}

void tst_ClientOwner::mappedIpv4Client_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::newRow("socket diagnostics") << Lookup::Diagnostics;
    QTest::newRow("/proc/net only") << Lookup::ProcOnly;
}

// An IPv6 listener that also takes IPv4 sees its IPv4 client as
// ::ffff:127.0.0.1; the client's own socket is an IPv4 one, and is found.
void tst_ClientOwner::mappedIpv4Client()
{
    QFETCH(Lookup, lookup);
    // Qt makes a listener on ::ffff:127.0.0.1 an IPv4 one: this one is made by hand.
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    const int dualStack = 0;
    QCOMPARE(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener, 1) != 0)
        QSKIP("no dual-stack loopback listener here");
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), ntohs(address.sin6_port));
    QVERIFY(client.waitForConnected(Wait));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    QVERIFY(accepted >= 0);
    const auto closeAccepted = qScopeGuard([accepted] { ::close(accepted); });
    QString why;
    const std::optional<ClientOwner::Endpoints> endpoints = ClientOwner::endpointsOf(accepted, &why);
    QVERIFY2(endpoints, qPrintable(why));
    QCOMPARE(endpoints->remote.ss_family, sa_family_t(AF_INET6));

    const ClientOwner::Answer owner = ownerFinder(lookup).ownerOf(*endpoints);
    QVERIFY2(owner.uid.has_value(), qPrintable(owner.reason));
    QCOMPARE(*owner.uid, ::geteuid());
    QCOMPARE(owner.source, expectedSource(lookup));
}

void tst_ClientOwner::ipv6SocketClient_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<bool>("otherUser");
    for (const bool other : {false, true}) {
        const char *who = other ? "another user's" : "own";
        QTest::addRow("%s, socket diagnostics", who) << Lookup::Diagnostics << other;
        QTest::addRow("%s, /proc/net only", who) << Lookup::ProcOnly << other;
        QTest::addRow("%s, /proc/net after failed diagnostics", who) << Lookup::DiagnosticsFailing << other;
    }
}

// A dual-stack runtime reaches the IPv4 listener from an IPv6 socket
// connected to ::ffff:127.0.0.1: the listener sees an IPv4 client, but the
// client's own socket is among the IPv6 ones (tcp6), and is found there.
void tst_ClientOwner::ipv6SocketClient()
{
    QFETCH(Lookup, lookup);
    QFETCH(bool, otherUser);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    OtherUserClient other;
    int own = -1;
    const auto closeOwn = qScopeGuard([&own] {
        if (own >= 0)
            ::close(own);
    });
    if (otherUser) {
        if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QString why;
        QVERIFY2(other.start(server.serverPort(), &why, QStringLiteral("::ffff:127.0.0.1")), qPrintable(why));
    } else {
        own = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (own < 0)
            QSKIP("no IPv6 sockets here");
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(server.serverPort());
        QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
        QVERIFY2(::connect(own, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0, strerror(errno));
    }
    std::unique_ptr<QTcpSocket> accepted(acceptOne(&server));
    QVERIFY2(accepted, otherUser ? other.errors().constData() : "the client did not connect");
    QString why;
    const std::optional<ClientOwner::Endpoints> endpoints =
        ClientOwner::endpointsOf(static_cast<int>(accepted->socketDescriptor()), &why);
    QVERIFY2(endpoints, qPrintable(why));
    QCOMPARE(endpoints->remote.ss_family, sa_family_t(AF_INET));

    const ClientOwner::Answer owner = ownerFinder(lookup).ownerOf(*endpoints);
    QVERIFY2(owner.uid.has_value(), qPrintable(owner.reason));
    QCOMPARE(*owner.uid, otherUser ? OtherUser : ::geteuid());
    QCOMPARE(owner.source, expectedSource(lookup));
    QCOMPARE(owner.isThisProcessUser(), !otherUser);
}

void tst_ClientOwner::sameUserClient()
{
    QFETCH(QHostAddress, host);
    QFETCH(Lookup, lookup);
    OwnConnection connection;
    if (!connection.listen(host))
        QSKIP(qPrintable(QStringLiteral("no loopback on ") + host.toString()));
    QVERIFY(connection.connect());

    const ClientOwner::Answer owner = ownerFinder(lookup).ownerOf(connection.acceptedDescriptor());
    QVERIFY2(owner.uid.has_value(), qPrintable(owner.reason));
    QCOMPARE(*owner.uid, ::geteuid());
    QCOMPARE(owner.source, expectedSource(lookup));
    QVERIFY(owner.isThisProcessUser());
    if (lookup == Lookup::DiagnosticsFailing)
        QCOMPARE(owner.reason, QStringLiteral("socket diagnostics made to fail"));
}

void tst_ClientOwner::otherUserClient_data()
{
    sameUserClient_data();
}

// A client run by another user, as on a shared machine: it must be found as
// that user, not as this process's (root in CI).
void tst_ClientOwner::otherUserClient()
{
    QFETCH(QHostAddress, host);
    QFETCH(Lookup, lookup);
    if (::geteuid() != 0)
        QSKIP("only root can run a client as another user");
    QTcpServer server;
    if (!server.listen(host, 0))
        QSKIP(qPrintable(QStringLiteral("no loopback on ") + host.toString()));

    // bash's /dev/tcp connects and then waits for the end of stream this test sends.
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid"), QString::number(OtherUser), QStringLiteral("--regid"),
                  QString::number(OtherUser), QStringLiteral("--clear-groups"), QStringLiteral("--"),
                  QStringLiteral("bash"), QStringLiteral("-c"),
                  QStringLiteral("exec 3<>\"/dev/tcp/$0/$1\" || exit 3; read -r -t 30 -u 3 _; exit 0"),
                  host.toString(), QString::number(server.serverPort())});
    if (!client.waitForStarted(Wait))
        QSKIP("setpriv is not installed (util-linux)");
    const auto stopClient = qScopeGuard([&client] {
        if (client.state() != QProcess::NotRunning) {
            client.kill();
            client.waitForFinished(Wait);
        }
    });
    std::unique_ptr<QTcpSocket> accepted(acceptOne(&server));
    QVERIFY2(accepted, client.readAll().constData());

    const ClientOwner::Answer owner = ownerFinder(lookup).ownerOf(static_cast<int>(accepted->socketDescriptor()));
    QVERIFY2(owner.uid.has_value(), qPrintable(owner.reason));
    QCOMPARE(*owner.uid, OtherUser);
    QCOMPARE(owner.source, expectedSource(lookup));
    QVERIFY(!owner.isThisProcessUser());

    accepted->close();
    QVERIFY(client.waitForFinished(Wait));
    QCOMPARE(client.exitCode(), 0);
}

void tst_ClientOwner::goneClientHasNoOwner_data()
{
    sameUserClient_data();
}

// A client that reset its connection before the check has no socket left:
// there is no owner to find, and the answer says why.
void tst_ClientOwner::goneClientHasNoOwner()
{
    QFETCH(QHostAddress, host);
    QFETCH(Lookup, lookup);
    OwnConnection connection;
    if (!connection.listen(host))
        QSKIP(qPrintable(QStringLiteral("no loopback on ") + host.toString()));
    QVERIFY(connection.connect());
    QString why;
    const std::optional<ClientOwner::Endpoints> endpoints =
        ClientOwner::endpointsOf(connection.acceptedDescriptor(), &why);
    QVERIFY2(endpoints, qPrintable(why));
    QTcpSocket &client = connection.client;
    QVERIFY(client.waitForConnected(Wait));
    // A reset, not a FIN: the client's socket is gone at once instead of
    // lingering (still owned) in FIN_WAIT2.
    const linger resetOnClose{1, 0};
    QCOMPARE(::setsockopt(static_cast<int>(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose,
                          sizeof resetOnClose),
             0);
    client.abort();

    const ClientOwner::Answer owner = ownerFinder(lookup).ownerOf(*endpoints);
    QVERIFY(!owner.uid);
    QCOMPARE(owner.source, ClientOwner::Source::None);
    QVERIFY(!owner.isThisProcessUser());
    QVERIFY2(owner.reason.contains(QStringLiteral("has no entry for the client's end")), qPrintable(owner.reason));
    if (lookup == Lookup::Diagnostics)
        QVERIFY2(owner.reason.contains(QStringLiteral("socket diagnostics know no socket at")),
                 qPrintable(owner.reason));
}

// Without socket diagnostics and without a readable /proc/net, nothing is found.
void tst_ClientOwner::unreadableProcNetHasNoOwner()
{
    QTemporaryDir emptyDir;
    QVERIFY(emptyDir.isValid());
    OwnConnection connection;
    QVERIFY(connection.listen(QHostAddress(QHostAddress::LocalHost)));
    QVERIFY(connection.connect());

    const ClientOwner::Answer owner = ClientOwner({}, emptyDir.path()).ownerOf(connection.acceptedDescriptor());
    QVERIFY(!owner.uid);
    QVERIFY(!owner.isThisProcessUser());
    QVERIFY2(owner.reason.contains(QStringLiteral("socket diagnostics are not used")), qPrintable(owner.reason));
    QVERIFY2(owner.reason.contains(QStringLiteral("cannot read ") + emptyDir.filePath(QStringLiteral("tcp"))),
             qPrintable(owner.reason));
}

void tst_ClientOwner::notAnInternetSocket()
{
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    const ClientOwner::Answer owner = ClientOwner().ownerOf(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    QVERIFY(!owner.uid);
    QVERIFY(!owner.isThisProcessUser());
    QVERIFY2(owner.reason.startsWith(QStringLiteral("the client's address is unknown")), qPrintable(owner.reason));
}

// A listener keeps its socket diagnostics open: the client it has just
// accepted may have taken the process's last descriptor, and its owner is
// still found, question after question. Without the kept socket, nothing is.
void tst_ClientOwner::keptSocketNeedsNoNewDescriptor()
{
    constexpr rlim_t Limit = 256;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    for (int n = 0; n < 3; ++n) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
        accepted.emplace_back(acceptOne(&server));
        QVERIFY(accepted.back());
    }
    ClientOwner kept;
    kept.keepDiagnosticsOpen();

    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        if (fd.toULongLong() >= Limit)
            QSKIP("descriptors beyond the lowered limit are open");
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min(before.rlim_cur, Limit);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    const auto giveBack = qScopeGuard([&] {
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before);
    });
    for (rlim_t n = 0; n < Limit; ++n) {
        const int fd = ::dup(STDERR_FILENO);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    QVERIFY(::dup(STDERR_FILENO) < 0 && errno == EMFILE);

    for (const auto &socket : accepted) {
        const ClientOwner::Answer owner = kept.ownerOf(static_cast<int>(socket->socketDescriptor()));
        QVERIFY2(owner.uid.has_value(), qPrintable(owner.reason));
        QCOMPARE(*owner.uid, ::geteuid());
        QCOMPARE(owner.source, ClientOwner::Source::SocketDiagnostics);
    }
    const ClientOwner::Answer unkept = ClientOwner().ownerOf(static_cast<int>(accepted[0]->socketDescriptor()));
    QVERIFY(!unkept.uid);
    QVERIFY2(unkept.reason.contains(QStringLiteral("socket diagnostics are not available")), qPrintable(unkept.reason));
}

QTEST_GUILESS_MAIN(tst_ClientOwner)
#include "tst_clientowner.moc"
