// The listener and WinsockIn on real loopback sockets: what becomes of an
// announced client (taken and carried, refused, dropped with the listener,
// asked for under another id), one that comes while another waits, and the
// window's order of steps on WinsockIn (close, then accept the very client
// announced; listen again on the same port).
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "PosixEventSocket.h"
#include "PosixListener.h"
#include "WinsockIn.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>

namespace {

constexpr int Wait = 5000;

enum class Fate { Taken, Refused, ListenerClosed, OtherIdAsked };

// A listener on a free port that serves any user (the owner check has tests
// of its own), and its first client, announced.
struct Announced {
    PosixListener listener;
    quint16 port = LoopbackListener::unusedPort();
    QSignalSpy requests{&listener, &EventListener::connectionRequest};
    LoopbackSocket client;

    // False if listening failed or no request came.
    bool begin()
    {
        listener.setClientUsers(EventListener::ClientUsers::AnyUser);
        listener.setLocalPort(port);
        if (listener.listen())
            return false;
        client.connectToPort(port);
        return QTest::qWaitFor([this] { return requests.count() == 1; }, Wait);
    }
    qint32 id() const { return requests.at(0).at(0).value<qint32>(); }
};

// in listens on a free port for any user's clients; 0 if it cannot.
quint16 listenOnFreePort(WinsockIn &in)
{
    in.setClientUsers(EventListener::ClientUsers::AnyUser);
    const quint16 port = LoopbackListener::unusedPort();
    in.setLocalPort(port);
    return in.listen() ? 0 : port;
}

} // namespace

Q_DECLARE_METATYPE(Fate)

class tst_PosixListener : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void announcedClient_data();
    void announcedClient();
    void secondClientWhileOneWaitsIsReset();
    void winsockInClosesThenAccepts();
    void winsockInResetsAClientNotAccepted();
};

void tst_PosixListener::announcedClient_data()
{
    QTest::addColumn<Fate>("fate");
    QTest::newRow("taken: a socket carries it") << Fate::Taken;
    QTest::newRow("refused: reset") << Fate::Refused;
    QTest::newRow("the listener closed: reset") << Fate::ListenerClosed;
    QTest::newRow("another id asked for: it still waits, then is taken") << Fate::OtherIdAsked;
}

void tst_PosixListener::announcedClient()
{
    QFETCH(Fate, fate);
    Announced announced;
    QVERIFY(announced.begin());
    PosixListener *listener = &announced.listener;
    LoopbackSocket &client = announced.client;
    const qint32 id = announced.id();

    PosixEventSocket carrier;
    switch (fate) {
    case Fate::Taken:
        carrier.carry(listener->take(id));
        break;
    case Fate::Refused:
        listener->refuse(id);
        break;
    case Fate::ListenerClosed:
        listener->close();
        break;
    case Fate::OtherIdAsked: {
        AcceptedConnection none = listener->take(id + 1);
        QVERIFY(!none);
        listener->refuse(id + 1);
        carrier.carry(listener->take(id));
        break;
    }
    }
    const bool carried = fate == Fate::Taken || fate == Fate::OtherIdAsked;
    if (!carried) {
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
        QCOMPARE(client.error(), ECONNRESET);
        QCOMPARE(client.received(), QByteArray());
        // Taken after its end: nothing is left to carry.
        QVERIFY(!listener->take(id));
        return;
    }
    carrier.sendData("carried\n");
    QTRY_COMPARE_WITH_TIMEOUT(client.received(), QByteArray("carried\n"), Wait);
    QCOMPARE(carrier.remotePort(), client.localPort());
    QVERIFY(!listener->take(id));
}

// One client at a time: the second is reset by the listener, never queued
// and never announced, and the first still waits to be taken.
void tst_PosixListener::secondClientWhileOneWaitsIsReset()
{
    Announced announced;
    QVERIFY(announced.begin());
    LoopbackSocket second;
    second.connectToPort(announced.port);
    QTRY_VERIFY_WITH_TIMEOUT(second.isClosed(), Wait);
    QCOMPARE(second.error(), ECONNRESET);
    QCOMPARE(announced.requests.count(), 1);

    PosixEventSocket carrier;
    carrier.carry(announced.listener.take(announced.id()));
    carrier.sendData("first\n");
    QTRY_COMPARE_WITH_TIMEOUT(announced.client.received(), QByteArray("first\n"), Wait);
}

// The window's steps: on the request, close (listening stops), then accept
// the very client announced; after that client, listen again on the same port.
void tst_PosixListener::winsockInClosesThenAccepts()
{
    WinsockIn in(new PosixListener, new PosixEventSocket);
    const quint16 port = listenOnFreePort(in);
    QVERIFY(port != 0);
    int accepted = 0;
    connect(&in, &WinsockIn::connectionRequest, this, [&](qint32 id) {
        in.close();
        in.accept(id);
        in.sendData("greeting\n");
        ++accepted;
    });
    LoopbackSocket client;
    client.connectToPort(port);
    QTRY_COMPARE_WITH_TIMEOUT(client.received(), QByteArray("greeting\n"), Wait);
    QCOMPARE(accepted, 1);
    QCOMPARE(in.remotePort(), client.localPort());
    // Listening stopped with the close: a second client finds no one.
    LoopbackSocket refused;
    refused.connectToPort(port);
    QTRY_VERIFY_WITH_TIMEOUT(refused.isClosed(), Wait);
    QCOMPARE(refused.error(), ECONNREFUSED);

    in.close();
    QCOMPARE(in.localPort(), qint32(port));
    QVERIFY(!in.listen());
    LoopbackSocket next;
    next.connectToPort(port);
    QTRY_COMPARE_WITH_TIMEOUT(next.received(), QByteArray("greeting\n"), Wait);
    QCOMPARE(accepted, 2);
}

// A handler that neither accepts nor leaves the client to wait: once it has
// returned, the client is reset, as a refused one, and listening goes on.
void tst_PosixListener::winsockInResetsAClientNotAccepted()
{
    WinsockIn in(new PosixListener, new PosixEventSocket);
    const quint16 port = listenOnFreePort(in);
    QVERIFY(port != 0);
    QSignalSpy requests(&in, &WinsockIn::connectionRequest);
    for (int n = 1; n <= 2; ++n) {
        LoopbackSocket client;
        client.connectToPort(port);
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
        QCOMPARE(client.error(), ECONNRESET);
        QCOMPARE(requests.count(), n);
    }
}

QTEST_GUILESS_MAIN(tst_PosixListener)
#include "tst_posixlistener.moc"
