// Two thousand tunnels in a row through tinyproxy, each ended by the far side:
// every one served, the relay's descriptors and memory flat, the log complete.
#include "LogEntries.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "RelayProcess.h"
#include "ReplyingDestination.h"
#include "SessionHarness.h"
#include "TinyproxyFixture.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

namespace {

constexpr int Tunnels = 2000;
constexpr int Checkpoint = 100;
constexpr int Wait = 10000;
// The whole run; far more than it needs, so that only a hang trips it.
constexpr qint64 RunLimit = 200 * 1000;
// Allowed growth between the checkpoint and the end.
constexpr int DescriptorSlack = 2;
constexpr qint64 ResidentSlackKiB = 2048;
// When the relay has just let a tunnel go, it may not listen yet.
constexpr int RefusedRetries = 200;

} // namespace

class tst_FaultSoak : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tunnelsEndedByTheProxySide();
};

void tst_FaultSoak::tunnelsEndedByTheProxySide()
{
    TinyproxyFixture tinyproxy;
    QUORVEL_START_TINYPROXY(tinyproxy);
    ReplyingDestination destination;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("debug.log"));
    RelayProcess relay;
    RelayProcess::Options options;
    options.listenPort = LoopbackListener::unusedPort();
    options.proxyPort = tinyproxy.port();
    options.destPort = destination.port();
    options.logFile = logPath;
    QString why;
    QVERIFY2(relay.start(options, true, &why), qPrintable(why));

    QElapsedTimer clock;
    clock.start();
    int descriptorsAtCheckpoint = 0;
    qint64 residentAtCheckpoint = 0;
    QByteArray answer;
    for (int n = 1; n <= Tunnels; ++n) {
        QVERIFY2(clock.elapsed() < RunLimit, qPrintable(QStringLiteral("only %1 tunnels in the time allowed").arg(n - 1)));
        std::unique_ptr<LoopbackSocket> client;
        for (int attempt = 0; attempt < RefusedRetries; ++attempt) {
            client = std::make_unique<LoopbackSocket>();
            client->connectToPort(options.listenPort);
            // qWaitFor rather than QTRY_*: it looks again every few milliseconds, not every 50.
            QVERIFY(QTest::qWaitFor([&] { return client->state() != LoopbackSocket::State::Connecting; }, Wait));
            if (client->isConnected())
                break;
            QCOMPARE(client->error(), ECONNREFUSED);
            QTest::qWait(2);
        }
        QVERIFY2(client->isConnected(), qPrintable(QStringLiteral("tunnel %1: nothing listens").arg(n)));
        QVERIFY(QTest::qWaitFor([&] { return client->peerEnded() || client->isClosed(); }, Wait));
        const QByteArray got = client->received();
        QVERIFY2(got.startsWith(SessionHarness::greeting()) && got.endsWith(ReplyingDestination::reply(n)),
                 qPrintable(QStringLiteral("tunnel %1 got: ").arg(n) + QString::fromLatin1(got.toPercentEncoding())));
        if (n == 1)
            answer = got.mid(SessionHarness::greeting().size()).chopped(ReplyingDestination::reply(n).size());
        QCOMPARE(got, SessionHarness::greeting() + answer + ReplyingDestination::reply(n));
        client->closeGracefully();
        QVERIFY(QTest::qWaitFor([&] { return client->isClosed(); }, Wait));
        if (n == Checkpoint || n == Tunnels) {
            // The relay's lingering close of the last client ends once that client has closed.
            QTest::qWait(200);
            const int descriptors = relay.descriptorCount();
            const qint64 resident = relay.residentKiB();
            qInfo("after %d tunnels: %d descriptors, %lld KiB resident", n, descriptors, resident);
            if (n == Checkpoint) {
                descriptorsAtCheckpoint = descriptors;
                residentAtCheckpoint = resident;
            } else {
                QVERIFY(descriptors <= descriptorsAtCheckpoint + DescriptorSlack);
                if (RelayProcess::ResidentMeaningful)
                    QVERIFY(resident <= residentAtCheckpoint + ResidentSlackKiB);
            }
        }
    }
    QCOMPARE(destination.served(), Tunnels);
    QCOMPARE(relay.process().state(), QProcess::Running);

    // The last tunnel's stop entry is written before the relay listens for the next client.
    const LogEntries parsed = LogEntries::parse(Payload::fileContent(logPath));
    QVERIFY2(parsed.problem.isEmpty(), parsed.problem.constData());
    QCOMPARE(parsed.count(LogEntry::Kind::Connection), Tunnels);
    QCOMPARE(parsed.count(LogEntry::Kind::Started), Tunnels);
    QCOMPARE(parsed.count(LogEntry::Kind::Stopped), Tunnels);
    QCOMPARE(parsed.count(LogEntry::Kind::Client), 0);
    QByteArray expectedServer;
    for (int n = 1; n <= Tunnels; ++n)
        expectedServer += answer + ReplyingDestination::reply(n);
    QCOMPARE(parsed.joined(LogEntry::Kind::Server), expectedServer);
    QCOMPARE(parsed.entries.last().kind, LogEntry::Kind::Stopped);
}

QTEST_GUILESS_MAIN(tst_FaultSoak)
#include "tst_fault_soak.moc"
