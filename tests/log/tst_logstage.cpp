#include "LogStage.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Records the batches the stage hands to its entry writer (on its thread).
struct Batches {
    std::mutex mutex;
    std::vector<std::vector<QByteArray>> written;

    LogStage::EntryWriter writer()
    {
        return [this](std::span<const LogStage::Entry> entries) {
            std::vector<QByteArray> batch;
            for (const LogStage::Entry &entry : entries)
                batch.push_back(entry.head.view().toByteArray() + entry.data + entry.suffix.toByteArray());
            const std::lock_guard lock(mutex);
            written.push_back(std::move(batch));
        };
    }
    std::vector<QByteArray> all()
    {
        const std::lock_guard lock(mutex);
        std::vector<QByteArray> entries;
        for (const auto &batch : written)
            entries.insert(entries.end(), batch.begin(), batch.end());
        return entries;
    }
};

constexpr int Batch = 4;

} // namespace

// The traffic log's writer thread on its own: entries and jobs run in the
// order they were handed over, waiting entries go in batches, the owner is
// held back only past the limit in flight, an entry that did not wake the
// thread is written at kick(), and nothing handed over is lost at drain() or
// at the end.
class tst_LogStage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsJobsInOrder_data();
    void runsJobsInOrder();
    void entriesAndJobsKeepTheirOrder();
    void writesWhatWaitsInBatches();
    void smallEntryWaitsForAKick();
    void entryDuringANapNeedsNoKick();
    void holdsTheOwnerBackOnlyPastTheLimit();
    void runsWhatIsLeftWhenItGoes();
};

void tst_LogStage::runsJobsInOrder_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<qint64>("bytes");
    // Small jobs find the thread busy or asleep; large ones fill the limit.
    QTest::newRow("many small jobs") << 20000 << qint64(10);
    QTest::newRow("jobs of half the limit") << 200 << LogStage::DefaultInFlightLimit / 2;
    QTest::newRow("jobs larger than the limit") << 20 << 3 * LogStage::DefaultInFlightLimit;
}

void tst_LogStage::runsJobsInOrder()
{
    QFETCH(int, jobs);
    QFETCH(qint64, bytes);
    std::vector<int> ran;
    {
        LogStage stage({}, Batch);
        for (int i = 0; i < jobs; ++i) {
            stage.push(bytes, [&ran, &stage, i] {
                // Jobs run on the stage's thread, one at a time: no lock needed.
                if (!stage.onStageThread())
                    ran.push_back(-1);
                ran.push_back(i);
            });
            if (i == jobs / 2) {
                stage.drain();
                QCOMPARE(int(ran.size()), i + 1);
            }
        }
        stage.drain();
        QCOMPARE(int(ran.size()), jobs);
    }
    for (int i = 0; i < jobs; ++i)
        QCOMPARE(ran[std::size_t(i)], i);
}

// While the thread is stuck on a job (a slow disk), the owner may hand over
// jobs up to the limit and is then held until the stuck job is done.
// Entries between jobs: every one is written once, in its place.
void tst_LogStage::entriesAndJobsKeepTheirOrder()
{
    Batches batches;
    std::vector<QByteArray> order;
    std::mutex orderMutex;
    {
        LogStage stage(batches.writer(), Batch);
        for (int i = 0; i < 3000; ++i) {
            const QByteArray data = QByteArray::number(i);
            if (i % 7 == 3) {
                stage.push(1, [&, data] {
                    const std::lock_guard lock(orderMutex);
                    order.push_back("job " + data);
                });
            } else {
                if (stage.push(LogStage::Entry{EntryHead("<"), data, ">"}))
                    stage.kick();
                const std::lock_guard lock(orderMutex);
                order.push_back("<" + data + ">");
            }
        }
    }
    // The jobs' place in the order: each ran after the entries before it were
    // written, which the writer's record shows.
    std::vector<QByteArray> expected;
    for (const QByteArray &step : order)
        if (!step.startsWith("job "))
            expected.push_back(step);
    QCOMPARE(batches.all(), expected);
    for (const auto &batch : batches.written)
        QVERIFY(!batch.empty() && int(batch.size()) <= Batch);
}

// While the thread is stuck on a job (a slow disk), the entries handed over
// wait, and go to the writer together: at most a batch of them, at most
// BatchBytes, a large one alone.
void tst_LogStage::writesWhatWaitsInBatches()
{
    Batches batches;
    // Room for everything below, so that nothing waits for the stuck job.
    LogStage stage(batches.writer(), Batch, 4 * LogStage::BatchBytes);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stage.push(0, [released] { released.wait(); });
    for (int i = 0; i < 2 * Batch + 1; ++i)
        (void)stage.push(LogStage::Entry{{}, QByteArray::number(i), {}});
    const QByteArray half(LogStage::BatchBytes / 2, 'h');
    for (int i = 0; i < 3; ++i)
        (void)stage.push(LogStage::Entry{{}, half, {}});
    const QByteArray large(LogStage::BatchBytes + 1, 'l');
    (void)stage.push(LogStage::Entry{{}, large, {}});
    release.set_value();
    stage.drain();
    QCOMPARE(int(batches.written.size()), 5);
    QCOMPARE(int(batches.written[0].size()), Batch);
    QCOMPARE(int(batches.written[1].size()), Batch);
    // The last small one and a half-size one fit together, two half-size
    // ones exactly, a third one would not.
    QCOMPARE(batches.written[2], (std::vector<QByteArray>{QByteArray::number(2 * Batch), half}));
    QCOMPARE(batches.written[3], (std::vector<QByteArray>{half, half}));
    QCOMPARE(batches.written[4], (std::vector<QByteArray>{large}));
}

// A small entry does not wake a sleeping thread: it is written at the owner's
// kick (or when something else wakes the thread), not before.
void tst_LogStage::smallEntryWaitsForAKick()
{
    Batches batches;
    LogStage stage(batches.writer(), Batch);
    stage.drain();
    // The thread is asleep once it has nothing; give it the moment to get there.
    bool toKick = false;
    for (int i = 0; i < 100 && !toKick; ++i) {
        std::this_thread::sleep_for(10ms);
        toKick = stage.push(LogStage::Entry{{}, "small", {}});
        if (!toKick)
            stage.drain();
    }
    QVERIFY2(toKick, "the thread never slept");
    const std::size_t before = batches.all().size();
    std::this_thread::sleep_for(100ms);
    QCOMPARE(batches.all().size(), before);
    stage.kick();
    QTRY_COMPARE_WITH_TIMEOUT(batches.all().size(), before + 1, 5000);

    // An entry of wakeAt() bytes wakes it at once.
    const std::size_t now = batches.all().size();
    QVERIFY(!stage.push(LogStage::Entry{{}, QByteArray(stage.wakeAt(), 'x'), {}}));
    QTRY_COMPARE_WITH_TIMEOUT(batches.all().size(), now + 1, 5000);
}

// After a write the thread naps before it sleeps: an entry handed over
// meanwhile asks for no kick and is written when the nap ends, so that an
// owner whose entries keep coming never needs a timer.
void tst_LogStage::entryDuringANapNeedsNoKick()
{
    Batches batches;
    // Long enough for this thread to hand the entry over inside it.
    LogStage stage(batches.writer(), Batch, LogStage::DefaultInFlightLimit, 2s);
    QVERIFY(!stage.push(LogStage::Entry{{}, QByteArray(stage.wakeAt(), 'x'), {}}));
    QTRY_COMPARE_WITH_TIMEOUT(batches.all().size(), std::size_t(1), 5000);
    QVERIFY2(!stage.push(LogStage::Entry{{}, "small", {}}), "the thread slept instead of napping");
    QTRY_COMPARE_WITH_TIMEOUT(batches.all().size(), std::size_t(2), 10000);
    QCOMPARE(batches.all().back(), QByteArray("small"));
}

void tst_LogStage::holdsTheOwnerBackOnlyPastTheLimit()
{
    constexpr qint64 Limit = 1000;
    LogStage stage({}, Batch, Limit);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    stage.push(600, [released, &ran] {
        released.wait();
        ++ran;
    });
    // 600 + 400 is the limit: handed over at once.
    stage.push(400, [&ran] { ++ran; });
    QCOMPARE(ran.load(), 0);

    // One more byte is past the limit: the owner waits (here a second thread
    // stands in for it, so that the test can look).
    std::atomic<bool> handed{false};
    auto owner = std::async(std::launch::async, [&] {
        stage.push(1, [&ran] { ++ran; });
        handed = true;
    });
    QCOMPARE(owner.wait_for(100ms), std::future_status::timeout);
    QVERIFY(!handed.load());

    release.set_value();
    QCOMPARE(owner.wait_for(10s), std::future_status::ready);
    QVERIFY(handed.load());
    stage.drain();
    QCOMPARE(ran.load(), 3);
}

void tst_LogStage::runsWhatIsLeftWhenItGoes()
{
    std::atomic<int> ran{0};
    {
        LogStage stage({}, Batch);
        // Handed over faster than the thread runs them: most are still
        // queued when the stage goes.
        for (int i = 0; i < 100; ++i)
            stage.push(1, [&ran] { ++ran; });
    }
    QCOMPARE(ran.load(), 100);
}

QTEST_GUILESS_MAIN(tst_LogStage)
#include "tst_logstage.moc"
