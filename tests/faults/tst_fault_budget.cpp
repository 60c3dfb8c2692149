// Memory is bounded for the whole relay process, not per tunnel: clients that
// never read, one tunnel after another, each given megabytes by the proxy side
// before it closes. What the relay still holds for connections that are
// closing shares one budget; past it, a connection is given up with a reset,
// so that its client, once it reads, never takes a cut stream for a whole one.
#include "CannedRelay.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "SessionHarness.h"

#include <QTest>

#include <cerrno>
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

} // namespace

class tst_FaultBudget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clientsThatNeverRead();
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
        auto client = std::make_unique<LoopbackSocket>();
        client->setReadingPaused(true);
        client->connectToPort(canned.options.listenPort);
        QVERIFY(QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, Wait));
        QVERIFY2(client->isConnected(), qPrintable(QStringLiteral("tunnel %1: nothing listens").arg(n)));
        // The proxy side has ended and the relay listens for the next client
        // (the old pair goes on closing; its proxy connection closes with the client).
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return canned.proxy.connectionCount() >= n
                                && SessionHarness::isListenedOn(canned.options.listenPort);
                     },
                     Wait),
                 qPrintable(QStringLiteral("tunnel %1 did not end").arg(n)));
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

QTEST_GUILESS_MAIN(tst_FaultBudget)
#include "tst_fault_budget.moc"
