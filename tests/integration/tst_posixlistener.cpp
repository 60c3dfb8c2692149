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
#include <memory>

namespace {

constexpr int Wait = 5000;

enum class Fate { Taken, Refused, ListenerClosed, OtherIdAsked };

// An own listener on a free port that serves any user (the owner check has tests of its own).
std::unique_ptr<PosixListener> listening(quint16 *port)
{
    auto listener = std::make_unique<PosixListener>();
    listener->setClientUsers(EventListener::ClientUsers::AnyUser);
    *port = LoopbackListener::unusedPort();
    listener->setLocalPort(*port);
    if (listener->listen())
        return nullptr;
    return listener;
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
    quint16 port = 0;
    std::unique_ptr<PosixListener> listener = listening(&port);
    QVERIFY(listener);
    QSignalSpy requests(listener.get(), &EventListener::connectionRequest);
    LoopbackSocket client;
    client.connectToPort(port);
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, Wait);
    const qint32 id = requests.at(0).at(0).value<qint32>();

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
    quint16 port = 0;
    std::unique_ptr<PosixListener> listener = listening(&port);
    QVERIFY(listener);
    QSignalSpy requests(listener.get(), &EventListener::connectionRequest);
    LoopbackSocket first;
    first.connectToPort(port);
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, Wait);
    LoopbackSocket second;
    second.connectToPort(port);
    QTRY_VERIFY_WITH_TIMEOUT(second.isClosed(), Wait);
    QCOMPARE(second.error(), ECONNRESET);
    QCOMPARE(requests.count(), 1);

    PosixEventSocket carrier;
    carrier.carry(listener->take(requests.at(0).at(0).value<qint32>()));
    carrier.sendData("first\n");
    QTRY_COMPARE_WITH_TIMEOUT(first.received(), QByteArray("first\n"), Wait);
}

// The window's steps: on the request, close (listening stops), then accept
// the very client announced; after that client, listen again on the same port.
void tst_PosixListener::winsockInClosesThenAccepts()
{
    WinsockIn in(new PosixListener, new PosixEventSocket);
    in.setClientUsers(EventListener::ClientUsers::AnyUser);
    const quint16 port = LoopbackListener::unusedPort();
    in.setLocalPort(port);
    QVERIFY(!in.listen());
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
    in.setClientUsers(EventListener::ClientUsers::AnyUser);
    const quint16 port = LoopbackListener::unusedPort();
    in.setLocalPort(port);
    QVERIFY(!in.listen());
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
