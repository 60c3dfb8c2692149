// Memory is bounded for the whole relay process, not per tunnel: clients that
// never read, one tunnel after another, each given megabytes by the proxy side
// before it closes. What the relay still holds for connections that are
// closing shares one budget; past it, a connection is given up with a reset,
// so that its client, once it reads, never takes a cut stream for a whole one.
// Which one goes is the one whose client has gone longest without taking
// anything: a client that reads steadily beside clients that never read is
// never the one cut off.
#include "CannedRelay.h"
#include "GiveUpRule.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "SessionHarness.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int Wait = 10000;
const QByteArray Established = QByteArrayLiteral("HTTP/1.0 200 Connection established\r\n\r\n");
constexpr qsizetype PerTunnel = 6 * 1024 * 1024;
constexpr qint64 GrowthLimitKiB = 64 * 1024;
// Where resident memory says nothing (a sanitized build), fewer tunnels run.
constexpr int Tunnels = RelayProcess::ResidentMeaningful ? 200 : 40;

// Checks a client's stream as it arrives against what it should be, keeping
// none of it: two hundred clients of 6 MiB each would be a lot to hold.
class StreamCheck : public QObject {
public:
    StreamCheck(LoopbackSocket *client, const QByteArray &expected)
        : QObject(client), m_client(client), m_expected(expected)
    {
        connect(client, &LoopbackSocket::readyRead, this, [this] {
            const QByteArray got = m_client->takeReceived();
            if (m_matches && m_expected.mid(m_offset, got.size()) != got)
                m_matches = false;
            m_offset += got.size();
        });
    }
    qsizetype offset() const { return m_offset; }
    bool matches() const { return m_matches; }

private:
    LoopbackSocket *m_client;
    const QByteArray m_expected;
    qsizetype m_offset = 0;
    bool m_matches = true;
};

// Reads at about bytesPerSecond, in small steps, as a client behind a slow
// link or a pager does: its kernel acknowledges a little all the time. Its
// receive buffer is small, so that one read takes little; it stops as soon as
// it is ahead and goes on when the clock has caught up.
class SteadyReader : public QObject {
public:
    static constexpr int Step = 10;
    static constexpr int ReceiveBuffer = 64 * 1024;

    SteadyReader(LoopbackSocket *client, qint64 bytesPerSecond) : QObject(client)
    {
        m_clock.start();
        const auto pace = [client, bytesPerSecond, this] {
            client->setReadingPaused(client->receivedTotal() >= m_clock.elapsed() * bytesPerSecond / 1000);
        };
        connect(client, &LoopbackSocket::readyRead, this, pace);
        connect(&m_tick, &QTimer::timeout, this, pace);
        m_tick.setInterval(Step);
        m_tick.start();
    }

private:
    QElapsedTimer m_clock;
    QTimer m_tick;
};

// The n-th client of the canned relay, reading nothing, once its tunnel's
// proxy side has ended and the relay listens for the next client (the old
// pair goes on closing; its proxy connection closes with the client). Null,
// with the reason in why, if it is not served so.
std::unique_ptr<LoopbackSocket> clientThatDoesNotRead(CannedRelay &canned, int n, QString *why)
{
    auto client = std::make_unique<LoopbackSocket>();
    client->setReadingPaused(true);
    client->connectToPort(canned.options.listenPort);
    if (!QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, Wait)
        || !client->isConnected()) {
        *why = QStringLiteral("tunnel %1: nothing listens").arg(n);
        return nullptr;
    }
    const bool ended = QTest::qWaitFor(
        [&] { return canned.proxy.connectionCount() >= n && SessionHarness::isListenedOn(canned.options.listenPort); },
        Wait);
    if (!ended) {
        *why = QStringLiteral("tunnel %1 did not end").arg(n);
        return nullptr;
    }
    return client;
}

// count such clients, one after another; empty, with the reason in why, if
// one of them is not served so.
std::vector<std::unique_ptr<LoopbackSocket>> clientsThatDoNotRead(CannedRelay &canned, int count, QString *why)
{
    std::vector<std::unique_ptr<LoopbackSocket>> clients;
    for (int n = 1; n <= count; ++n) {
        auto client = clientThatDoesNotRead(canned, n, why);
        if (!client)
            return {};
        clients.push_back(std::move(client));
    }
    return clients;
}

} // namespace

class tst_FaultBudget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clientsThatNeverRead();
    void verboseTellsWhatClientsTook();
    void verboseTellsWhatResetClientsTook();
    void steadyReadersBesideClientsThatNeverRead_data();
    void steadyReadersBesideClientsThatNeverRead();
};

void tst_FaultBudget::clientsThatNeverRead()
{
    const QByteArray answer = Established + Payload::pseudoRandom(PerTunnel, 3);
    CannedRelay canned(answer);
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));
    const qint64 residentAtStart = canned.relay.residentKiB();

    std::vector<std::unique_ptr<LoopbackSocket>> clients;
    for (int n = 1; n <= Tunnels; ++n) {
        QString why;
        auto client = clientThatDoesNotRead(canned, n, &why);
        QVERIFY2(client, qPrintable(why));
        clients.push_back(std::move(client));
        const qint64 growth = canned.relay.residentKiB() - residentAtStart;
        if (RelayProcess::ResidentMeaningful)
            QVERIFY2(growth < GrowthLimitKiB, qPrintable(QStringLiteral("after %1 tunnels the relay has grown by %2 KiB")
                                                             .arg(n)
                                                             .arg(growth)));
    }
    qInfo("after %d tunnels: %lld KiB resident, %lld at the start", Tunnels, canned.relay.residentKiB(), residentAtStart);
    QCOMPARE(canned.relay.process().state(), QProcess::Running);

    // Now every client reads: each gets the whole stream and an orderly end,
    // or a start of it and a reset.
    const QByteArray expected = SessionHarness::greeting() + answer;
    std::vector<StreamCheck *> checks;
    for (auto &client : clients) {
        checks.push_back(new StreamCheck(client.get(), expected));
        client->setReadingPaused(false);
    }
    int resets = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        LoopbackSocket &client = *clients[i];
        QVERIFY2(QTest::qWaitFor([&] { return client.peerEnded() || client.isClosed(); }, Wait),
                 qPrintable(QStringLiteral("client %1 never ended").arg(i + 1)));
        QVERIFY2(checks[i]->matches(), qPrintable(QStringLiteral("client %1 got other bytes").arg(i + 1)));
        if (client.error() == 0) {
            QVERIFY2(checks[i]->offset() == expected.size(),
                     qPrintable(QStringLiteral("client %1 got %2 of %3 bytes and an orderly end")
                                    .arg(i + 1)
                                    .arg(checks[i]->offset())
                                    .arg(expected.size())));
        } else {
            QCOMPARE(client.error(), ECONNRESET);
            ++resets;
        }
    }
    qInfo("%d clients got the whole stream, %d a reset", int(clients.size()) - resets, resets);
}

// -v tells each tunnel's end once its connections have truly ended, with
// what its client took: eight clients that do not read 6 MiB each hold more
// than the budget, so some are given up, and each of those reads "given up
// by the memory budget" with less than the whole stream, never "proxy
// closed" with all of it.
void tst_FaultBudget::verboseTellsWhatClientsTook()
{
    constexpr int Clients = 8;
    static_assert(Clients * PerTunnel > TimeLimits{}.closingBudget, "the clients must hold more than the budget");
    const QByteArray answer = Established + Payload::pseudoRandom(PerTunnel, 5);
    CannedRelay canned(answer);
    canned.options.verbose = true;
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));

    const auto clients = clientsThatDoNotRead(canned, Clients, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    // Nothing delivered yet: none of the tunnels that are still closing is told as ended.
    QByteArray told;
    const auto endLines = [&] {
        told += canned.relay.process().readAll();
        return told.count("tunnel ended (");
    };
    endLines();
    QCOMPARE(told.count("tunnel ended (proxy closed)"), 0);

    int resets = 0;
    for (auto &client : clients) {
        client->setReadingPaused(false);
        QVERIFY(QTest::qWaitFor([&] { return client->peerEnded() || client->isClosed(); }, Wait));
        if (client->error() != 0)
            ++resets;
        else
            // Its pair ends once the client has ended too.
            client->closeGracefully();
    }
    QVERIFY(resets > 0);
    QVERIFY(QTest::qWaitFor([&] { return endLines() == Clients; }, Wait));
    const QByteArray whole = QByteArray::number(answer.size()) + " to the client\n";
    int givenUpLines = 0;
    for (const QByteArray &line : told.split('\n')) {
        if (!line.contains("tunnel ended ("))
            continue;
        if (line.contains("(given up by the memory budget): 0 bytes to the proxy, ")) {
            ++givenUpLines;
            QVERIFY2(!(line + '\n').endsWith(whole), line.constData());
        } else {
            QVERIFY2(line.contains("(proxy closed): 0 bytes to the proxy, ") && (line + '\n').endsWith(whole),
                     line.constData());
        }
    }
    QCOMPARE(givenUpLines, resets);
}

// A client that resets its connection while its closing pair still holds most
// of the stream took only the start of it: its -v line says so, with the
// bytes it took, never the whole stream that was queued for it.
void tst_FaultBudget::verboseTellsWhatResetClientsTook()
{
    constexpr int Clients = 3;
    const QByteArray answer = Established + Payload::pseudoRandom(PerTunnel, 7);
    CannedRelay canned(answer);
    canned.options.verbose = true;
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));
    const auto clients = clientsThatDoNotRead(canned, Clients, &why);
    QVERIFY2(!clients.empty(), qPrintable(why));
    for (auto &client : clients)
        client->resetNow();
    QByteArray told;
    QVERIFY(QTest::qWaitFor(
        [&] {
            told += canned.relay.process().readAll();
            return told.count("tunnel ended (") == Clients;
        },
        Wait));
    const QByteArray whole = QByteArray::number(answer.size()) + " to the client";
    for (const QByteArray &line : told.split('\n')) {
        if (!line.contains("tunnel ended ("))
            continue;
        QVERIFY2(!line.endsWith(whole), line.constData());
        QVERIFY2(!line.contains("(proxy closed)"), line.constData());
    }
}

void tst_FaultBudget::steadyReadersBesideClientsThatNeverRead_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("readEvery");
    // The first client reads; the others are more than the budget holds.
    QTest::newRow("one reader, then eight that never read") << 9 << 9;
    QTest::newRow("every fifth of thirty reads") << 30 << 5;
}

// Each reader's tunnel ends while much of its stream is still on the way; the
// budget is then under pressure from the clients that never read, one after
// another. The readers get everything and an orderly end; only clients that
// took nothing are given up; memory stays bounded.
void tst_FaultBudget::steadyReadersBesideClientsThatNeverRead()
{
    QFETCH(int, clients);
    QFETCH(int, readEvery);
    constexpr qint64 ReadRate = 2 * 1000 * 1000;
    constexpr int ReadWait = 30000;
    constexpr qint64 UnderWay = 2 * GiveUpRule::TakenStep;

    const QByteArray answer = Established + Payload::pseudoRandom(PerTunnel, 4);
    const QByteArray expected = SessionHarness::greeting() + answer;
    CannedRelay canned(answer);
    QString why;
    QVERIFY2(canned.start(&why), qPrintable(why));
    const qint64 residentAtStart = canned.relay.residentKiB();

    std::vector<std::unique_ptr<LoopbackSocket>> all;
    std::vector<StreamCheck *> checks;
    std::vector<bool> reads;
    for (int n = 0; n < clients; ++n) {
        const bool reader = n % readEvery == 0;
        auto client = std::make_unique<LoopbackSocket>();
        if (reader)
            client->setReceiveBufferSize(SteadyReader::ReceiveBuffer);
        client->setReadingPaused(true);
        client->connectToPort(canned.options.listenPort);
        checks.push_back(new StreamCheck(client.get(), expected));
        if (reader)
            new SteadyReader(client.get(), ReadRate);
        QVERIFY(QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, Wait));
        QVERIFY2(client->isConnected(), qPrintable(QStringLiteral("tunnel %1: nothing listens").arg(n + 1)));
        // The proxy side has ended and the relay listens for the next client
        // (the old pair goes on closing; its proxy connection closes with the client).
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return canned.proxy.connectionCount() > n
                                && SessionHarness::isListenedOn(canned.options.listenPort);
                     },
                     Wait),
                 qPrintable(QStringLiteral("tunnel %1 did not end").arg(n + 1)));
        // A reader is under way before the next client comes: until its peer
        // has taken more than a kernel buffers, nothing tells it from one
        // that never reads.
        if (reader)
            QVERIFY2(QTest::qWaitFor([&] { return checks.back()->offset() >= UnderWay || client->isClosed(); }, Wait),
                     qPrintable(QStringLiteral("reader %1 got nothing").arg(n + 1)));
        all.push_back(std::move(client));
        reads.push_back(reader);
        const qint64 growth = canned.relay.residentKiB() - residentAtStart;
        if (RelayProcess::ResidentMeaningful)
            QVERIFY2(growth < GrowthLimitKiB, qPrintable(QStringLiteral("after %1 tunnels the relay has grown by %2 KiB")
                                                             .arg(n + 1)
                                                             .arg(growth)));
    }

    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!reads[i])
            continue;
        const LoopbackSocket &client = *all[i];
        QVERIFY2(QTest::qWaitFor([&] { return client.peerEnded() || client.isClosed(); }, ReadWait),
                 qPrintable(QStringLiteral("reader %1 never ended").arg(i + 1)));
        QVERIFY2(client.error() == 0, qPrintable(QStringLiteral("reader %1 got %2 of %3 bytes, then: %4")
                                                     .arg(i + 1)
                                                     .arg(checks[i]->offset())
                                                     .arg(expected.size())
                                                     .arg(QString::fromLocal8Bit(strerror(client.error())))));
        QCOMPARE(checks[i]->offset(), expected.size());
        QVERIFY2(checks[i]->matches(), qPrintable(QStringLiteral("reader %1 got other bytes").arg(i + 1)));
    }

    // The others read at last: the budget gave some of them up.
    int resets = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (reads[i])
            continue;
        LoopbackSocket &client = *all[i];
        client.setReadingPaused(false);
        QVERIFY2(QTest::qWaitFor([&] { return client.peerEnded() || client.isClosed(); }, Wait),
                 qPrintable(QStringLiteral("client %1 never ended").arg(i + 1)));
        QVERIFY2(checks[i]->matches(), qPrintable(QStringLiteral("client %1 got other bytes").arg(i + 1)));
        if (client.error() == 0) {
            QCOMPARE(checks[i]->offset(), expected.size());
        } else {
            QCOMPARE(client.error(), ECONNRESET);
            ++resets;
        }
    }
    qInfo("%d of the clients that did not read were given up", resets);
    QVERIFY2(resets > 0, "the budget was never under pressure: the test shows nothing");
    QCOMPARE(canned.relay.process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_FaultBudget)
#include "tst_fault_budget.moc"
