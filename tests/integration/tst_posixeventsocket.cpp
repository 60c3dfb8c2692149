// The event socket's bulk paths: large reads, and large writes that a send
// job copies into the kernel on another thread while the event loop goes on.
// Reads: every byte once and in order, then one end of stream; nothing is
// delivered while reading is paused. Writes: every byte once and in order,
// mixed with small writes made in line; the queue is reported while a send job
// has it, so flow control never sees less than is waiting; an end of the write
// side, a close, a reset by the peer or the socket's own destruction in the
// middle of a send job loses nothing that was promised and crashes nothing.
// Ends: a clean end of stream only once everything is through, a reset
// whenever queued bytes are dropped, one budget for all closing connections.
#include "GiveUpRule.h"
#include "LingeringClose.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "PosixEventSocket.h"
#include "SteadyWait.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <QTimer>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

constexpr int Wait = 10000;
constexpr qint64 MiB = 1024 * 1024;
// A peer whose writes have not moved for this long has filled the kernel's buffers.
constexpr int StalledFor = 100;

enum class Ending { StayOpen, ShutdownWrite, Close };
// How a connection with most of a large write still queued is ended.
enum class Drop { Close, Abort, CloseThenDestroy, Destroy };

// A PosixEventSocket connecting, from construction on, to a loopback peer.
// A held-back peer reads nothing until told to, so that a large write stays
// mostly queued.
struct LoopbackPair {
    enum class Peer { Reading, HeldBack };

    explicit LoopbackPair(Peer mode = Peer::Reading)
    {
        QObject::connect(&listener, &LoopbackListener::accepted, &listener, [this, mode](LoopbackSocket *s) {
            peer = s;
            s->setReadingPaused(mode == Peer::HeldBack);
        });
        socket->connectTo(QStringLiteral("127.0.0.1"), QString::number(listener.port()));
    }

    [[nodiscard]] bool waitConnected()
    {
        return QTest::qWaitFor([this] { return peer && connected.size() == 1; }, Wait);
    }

    LoopbackListener listener;
    QPointer<LoopbackSocket> peer;
    std::unique_ptr<PosixEventSocket> socket = std::make_unique<PosixEventSocket>();
    QSignalSpy connected{socket.get(), &EventSocket::connected};
};

// Ends the pair's socket the way given (CloseThenDestroy waits a moment
// between the two, outside of a handler only).
void drop(LoopbackPair &pair, Drop how)
{
    switch (how) {
    case Drop::Close:
        pair.socket->close();
        break;
    case Drop::Abort:
        pair.socket->abort();
        break;
    case Drop::CloseThenDestroy:
        pair.socket->close();
        QTest::qWait(50);
        pair.socket.reset();
        break;
    case Drop::Destroy:
        pair.socket.reset();
        break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(Drop)

class tst_PosixEventSocket : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void largeReadsArriveWhole_data();
    void largeReadsArriveWhole();
    void handlerEndsTheSocketInABurst_data();
    void handlerEndsTheSocketInABurst();
    void largeWritesArriveWhole_data();
    void largeWritesArriveWhole();
    void queueIsReportedAsTheKernelTakesIt();
    void peerResetDuringALargeWrite();
    void destroyedDuringALargeWrite();
    void endingWithBytesStillQueued_data();
    void endingWithBytesStillQueued();
    void closingConnectionsShareOneBudget();
};

void tst_PosixEventSocket::largeReadsArriveWhole_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("pauseAfterEachChunk");
    QTest::addColumn<bool>("closeAtOnce");
    QTest::newRow("32 MiB, read as it comes") << 32 * MiB << false << false;
    QTest::newRow("32 MiB, paused after every chunk") << 32 * MiB << true << false;
    // The peer's end of stream is there while reading is paused.
    QTest::newRow("3 MiB and the end at once, paused after every chunk") << 3 * MiB << true << true;
}

void tst_PosixEventSocket::largeReadsArriveWhole()
{
    QFETCH(qint64, size);
    QFETCH(bool, pauseAfterEachChunk);
    QFETCH(bool, closeAtOnce);

    LoopbackPair pair;
    PosixEventSocket &socket = *pair.socket;
    QSignalSpy errors(&socket, &EventSocket::errorOccurred);
    QList<QByteArray> chunks;
    qsizetype receivedSize = 0;
    int deliveredWhilePaused = 0;
    int deliveredAfterEnd = 0;
    int ends = 0;
    bool paused = false;
    QTimer resume;
    resume.setSingleShot(true);
    resume.setInterval(1);
    connect(&resume, &QTimer::timeout, this, [&] {
        paused = false;
        socket.setReadingPaused(false);
    });
    connect(&socket, &EventSocket::dataArrival, this, [&] {
        deliveredWhilePaused += paused;
        deliveredAfterEnd += ends;
        // Every chunk is kept as delivered: a read block reused while a
        // chunk still uses it would change what was delivered earlier.
        chunks.append(socket.getData());
        receivedSize += chunks.last().size();
        if (pauseAfterEachChunk) {
            paused = true;
            socket.setReadingPaused(true);
            resume.start();
        }
    });
    connect(&socket, &EventSocket::closed, this, [&] { ++ends; });
    QVERIFY(pair.waitConnected());
    LoopbackSocket *peer = pair.peer;

    const QByteArray data = Payload::pseudoRandom(size, 3);
    for (qint64 at = 0; at < size; at += MiB)
        peer->write(data.mid(at, MiB));
    if (closeAtOnce)
        peer->shutdownWrite();
    QTRY_COMPARE_WITH_TIMEOUT(qint64(receivedSize), size, Wait);
    if (!closeAtOnce)
        peer->shutdownWrite();
    QTRY_COMPARE_WITH_TIMEOUT(ends, 1, Wait);
    // A moment in which no second end may come.
    QTest::qWait(50);
    QCOMPARE(ends, 1);
    QCOMPARE(Payload::firstDifference(chunks.join(), data), -1);
    QCOMPARE(deliveredWhilePaused, 0);
    QCOMPARE(deliveredAfterEnd, 0);
    QCOMPARE(errors.size(), 0);
}

void tst_PosixEventSocket::handlerEndsTheSocketInABurst_data()
{
    QTest::addColumn<Drop>("how");
    QTest::newRow("closed") << Drop::Close;
    QTest::newRow("aborted") << Drop::Abort;
    QTest::newRow("destroyed") << Drop::Destroy;
}

// Several full blocks wait when the handler of the first one ends the socket:
// nothing more is read or delivered, from the socket or from its remains.
void tst_PosixEventSocket::handlerEndsTheSocketInABurst()
{
    QFETCH(Drop, how);
    LoopbackPair pair;
    QVERIFY(pair.waitConnected());
    int arrivals = 0;
    connect(pair.socket.get(), &EventSocket::dataArrival, this, [&] {
        ++arrivals;
        drop(pair, how);
    });
    // Written before the socket looks, so that one readiness finds them all.
    pair.socket->setReadingPaused(true);
    const QByteArray data = Payload::pseudoRandom(6 * MiB, 5);
    for (qint64 at = 0; at < data.size(); at += MiB)
        pair.peer->write(data.mid(at, MiB));
    // Until the peer's writes stand still: the kernel holds all it can take.
    QVERIFY(SteadyWait::until([&] { return pair.peer->bytesWritten(); }, StalledFor, Wait));
    pair.socket->setReadingPaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(arrivals, 1, Wait);
    // A moment in which nothing more may arrive.
    QTest::qWait(100);
    QCOMPARE(arrivals, 1);
}

void tst_PosixEventSocket::largeWritesArriveWhole_data()
{
    QTest::addColumn<QList<qint64>>("writes");
    QTest::addColumn<bool>("beforeConnected");
    QTest::addColumn<bool>("slowReader");
    QTest::addColumn<Ending>("ending");

    // Around the size from which writes once went to a thread of their own.
    const qint64 edge = 256 * 1024;
    QTest::newRow("1 MiB blocks, end of write side") << QList<qint64>(16, MiB) << false << false << Ending::ShutdownWrite;
    QTest::newRow("large and small mixed, slow reader, close")
        << QList<qint64>{MiB, 1, 300 * 1024, 7, 2 * MiB, 100, edge, edge - 1, edge + 1, 3} << false << true << Ending::Close;
    QTest::newRow("one 8 MiB block, slow reader, end of write side") << QList<qint64>{8 * MiB} << false << true << Ending::ShutdownWrite;
    QTest::newRow("close right after a large write") << QList<qint64>{4 * MiB} << false << false << Ending::Close;
    QTest::newRow("queued before the connection is up") << QList<qint64>{3 * MiB, 5, MiB} << true << true << Ending::StayOpen;
}

void tst_PosixEventSocket::largeWritesArriveWhole()
{
    QFETCH(QList<qint64>, writes);
    QFETCH(bool, beforeConnected);
    QFETCH(bool, slowReader);
    QFETCH(Ending, ending);

    LoopbackPair pair;
    PosixEventSocket &socket = *pair.socket;
    QPointer<LoopbackSocket> &peer = pair.peer;
    QSignalSpy errors(&socket, &EventSocket::errorOccurred);

    QByteArray expected;
    quint32 seed = 1;
    auto sendAll = [&] {
        for (qint64 n : writes) {
            const QByteArray chunk = Payload::pseudoRandom(n, seed++);
            socket.sendData(chunk);
            expected += chunk;
        }
    };
    if (beforeConnected)
        sendAll();
    QVERIFY(pair.waitConnected());
    // A slow reader: one read, then a pause, so the sender's queue backs up.
    QTimer reader;
    if (slowReader) {
        peer->setReadingPaused(true);
        reader.setInterval(2);
        connect(&reader, &QTimer::timeout, this, [&peer] {
            if (peer)
                peer->setReadingPaused(false);
        });
        connect(peer, &LoopbackSocket::readyRead, this, [&peer] { peer->setReadingPaused(true); });
        reader.start();
    }
    if (!beforeConnected)
        sendAll();
    switch (ending) {
    case Ending::StayOpen:
        break;
    case Ending::ShutdownWrite:
        socket.shutdownWrite();
        break;
    case Ending::Close:
        socket.close();
        break;
    }

    QTRY_COMPARE_WITH_TIMEOUT(peer->receivedTotal(), qint64(expected.size()), Wait);
    QCOMPARE(Payload::firstDifference(peer->received(), expected), -1);
    if (ending == Ending::StayOpen) {
        QTRY_COMPARE_WITH_TIMEOUT(socket.bytesToWrite(), qint64(0), Wait);
        QVERIFY(!peer->peerEnded());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(peer->peerEnded(), Wait);
    }
    QCOMPARE(peer->error(), 0);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(peer->receivedTotal(), qint64(expected.size()));
}

// Right after a large write, what the kernel did not take counts as waiting;
// once the reader takes it all, the last progress report is 0, which is what
// lets the relay read the other side again.
void tst_PosixEventSocket::queueIsReportedAsTheKernelTakesIt()
{
    LoopbackPair pair(LoopbackPair::Peer::HeldBack);
    QVERIFY(pair.waitConnected());
    PosixEventSocket &socket = *pair.socket;
    LoopbackSocket *peer = pair.peer;
    QSignalSpy progress(&socket, &EventSocket::sendProgress);

    const QByteArray block = Payload::pseudoRandom(16 * MiB, 7);
    socket.sendData(block);
    // The peer reads nothing, so the kernel cannot have taken it all.
    const qint64 waiting = socket.bytesToWrite();
    QVERIFY(waiting > 0);
    QVERIFY(waiting <= qint64(block.size()));

    peer->setReadingPaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(peer->receivedTotal(), qint64(block.size()), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(progress.last().at(0).toLongLong(), qint64(0), Wait);
    QCOMPARE(socket.bytesToWrite(), qint64(0));
    QCOMPARE(Payload::firstDifference(peer->received(), block), -1);
}

// The peer resets while most of a large write is still waiting: one error,
// raised from the event loop, and the socket takes no more data.
void tst_PosixEventSocket::peerResetDuringALargeWrite()
{
    LoopbackPair pair(LoopbackPair::Peer::HeldBack);
    QVERIFY(pair.waitConnected());
    PosixEventSocket &socket = *pair.socket;
    QSignalSpy errors(&socket, &EventSocket::errorOccurred);

    socket.sendData(Payload::pseudoRandom(32 * MiB, 9));
    pair.peer->resetNow();
    // Another large write while the first one's send job may still run.
    socket.sendData(Payload::pseudoRandom(MiB, 10));
    QCOMPARE(errors.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, Wait);
    socket.sendData(Payload::pseudoRandom(MiB, 11));
    // A time in which no second error may come.
    QTest::qWait(200);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(socket.bytesToWrite(), qint64(0));
}

// Destroying the socket while its send job writes ends the connection at once
// and leaves nothing behind that could still run.
void tst_PosixEventSocket::destroyedDuringALargeWrite()
{
    LoopbackPair pair(LoopbackPair::Peer::HeldBack);
    QVERIFY(pair.waitConnected());
    QPointer<LoopbackSocket> peer = pair.peer;

    pair.socket->sendData(Payload::pseudoRandom(16 * MiB, 12));
    pair.socket.reset();
    peer->setReadingPaused(false);
    QTRY_VERIFY_WITH_TIMEOUT(peer->peerEnded() || peer->isClosed(), Wait);
    QVERIFY(peer->receivedTotal() < 16 * MiB);
    // Any call the send job had posted went with the socket.
    QTest::qWait(100);
}

void tst_PosixEventSocket::endingWithBytesStillQueued_data()
{
    QTest::addColumn<Drop>("how");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("close: all of it, then the end of stream") << Drop::Close << true;
    QTest::newRow("abort: a reset") << Drop::Abort << false;
    QTest::newRow("destroyed while closing: a reset") << Drop::CloseThenDestroy << false;
    QTest::newRow("destroyed while open: a reset") << Drop::Destroy << false;
}

// A clean end of stream only once every queued byte is through; any end that
// drops bytes is a reset, so the peer never takes a cut stream for a whole one.
// A peer that is merely slow is waited for.
void tst_PosixEventSocket::endingWithBytesStillQueued()
{
    QFETCH(Drop, how);
    QFETCH(bool, delivered);
    LoopbackPair pair(LoopbackPair::Peer::HeldBack);
    QVERIFY(pair.waitConnected());
    QPointer<LoopbackSocket> peer = pair.peer;
    const QByteArray block = Payload::pseudoRandom(16 * MiB, 13);
    pair.socket->sendData(block);
    drop(pair, how);
    // The peer takes its time before it reads.
    QTest::qWait(500);
    peer->setReadingPaused(false);
    QTRY_VERIFY_WITH_TIMEOUT(peer->peerEnded() || peer->error() != 0, Wait);
    if (delivered) {
        QCOMPARE(peer->error(), 0);
        QCOMPARE(peer->receivedTotal(), qint64(block.size()));
        QCOMPARE(Payload::firstDifference(peer->received(), block), -1);
    } else {
        QCOMPARE(peer->error(), ECONNRESET);
        QVERIFY(!peer->peerEnded());
        QVERIFY(peer->receivedTotal() < block.size());
    }
}

// Connections that are closing hold what is still queued for their peers;
// together they stay within one budget, one given up (with a reset) to make
// room. The others are delivered in full to peers that read late. (Which one
// goes is the order of GiveUpRule, tested on its own and with readers beside
// stalled peers in the budget fault test.)
void tst_PosixEventSocket::closingConnectionsShareOneBudget()
{
    // Three of these are more than the budget, two are not.
    const qint64 each = TimeLimits::standard().closingBudget / 2;
    const QByteArray block = Payload::pseudoRandom(each, 14);
    ClosingBudget budget;
    std::vector<std::unique_ptr<LoopbackPair>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<LoopbackPair>(LoopbackPair::Peer::HeldBack));
        pairs.back()->socket->setClosingBudget(&budget);
        QVERIFY(pairs.back()->waitConnected());
        pairs.back()->socket->sendData(block);
        pairs.back()->socket->close();
        // The lingering close begins on the next turn of the event loop.
        QTest::qWait(50);
    }
    QVERIFY(budget.totalHeldBytes() <= TimeLimits::standard().closingBudget);

    for (auto &pair : pairs)
        pair->peer->setReadingPaused(false);
    for (auto &pair : pairs)
        QTRY_VERIFY_WITH_TIMEOUT(pair->peer->peerEnded() || pair->peer->error() != 0, Wait);
    int resets = 0;
    for (const auto &pair : pairs) {
        const LoopbackSocket &peer = *pair->peer;
        if (peer.error() != 0) {
            QCOMPARE(peer.error(), ECONNRESET);
            ++resets;
            continue;
        }
        QCOMPARE(peer.receivedTotal(), each);
        QCOMPARE(Payload::firstDifference(peer.received(), block), -1);
    }
    QCOMPARE(resets, 1);
    QTRY_COMPARE_WITH_TIMEOUT(budget.totalHeldBytes(), qint64(0), Wait);
}

QTEST_GUILESS_MAIN(tst_PosixEventSocket)
#include "tst_posixeventsocket.moc"
