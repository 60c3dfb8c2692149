#include "LogStage.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

// The traffic log's writer thread on its own: jobs run in the order they were
// handed over, the owner is held back only past the limit in flight, and
// nothing handed over is lost at drain() or at the end.
class tst_LogStage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsJobsInOrder_data();
    void runsJobsInOrder();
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
        LogStage stage;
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
void tst_LogStage::holdsTheOwnerBackOnlyPastTheLimit()
{
    constexpr qint64 Limit = 1000;
    LogStage stage(Limit);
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
        LogStage stage;
        // Handed over faster than the thread runs them: most are still
        // queued when the stage goes.
        for (int i = 0; i < 100; ++i)
            stage.push(1, [&ran] { ++ran; });
    }
    QCOMPARE(ran.load(), 100);
}

QTEST_GUILESS_MAIN(tst_LogStage)
#include "tst_logstage.moc"
