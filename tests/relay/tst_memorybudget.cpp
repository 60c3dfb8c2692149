// The process's memory budget for open tunnels: each queue's floor is its own,
// the pool is shared up to a cap, the total holds for every read, and a queue
// whose peer reads is never starved by queues whose peers do not.
#include "MemoryBudget.h"

#include <QTest>

#include <memory>
#include <vector>

namespace {

// Small numbers, so that every row can be followed by hand.
constexpr MemoryBudget::Limits Small{/*floor*/ 10, /*cap*/ 40, /*readSize*/ 8, /*pool*/ 50};

// A queue fed by reads of readSize while its reader may read, and drained
// by its peer by `taken` bytes a step.
struct FedQueue {
    explicit FedQueue(MemoryBudget *budget) : queue(budget) {}
    MemoryBudget::Queue queue;
    qint64 queued = 0;
    qint64 delivered = 0;

    void step(qint64 readSize, qint64 taken)
    {
        if (queue.mayRead())
            queued += readSize;
        queue.update(queued);
        const qint64 out = qMin(queued, taken);
        queued -= out;
        delivered += out;
        queue.update(queued);
    }
};

} // namespace

class tst_MemoryBudget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneQueue_data();
    void oneQueue();
    void aloneAsASingleTunnelAlwaysWas();
    void totalHoldsAndAReaderIsNeverStarved_data();
    void totalHoldsAndAReaderIsNeverStarved();
    void givenBackWithTheBytesAndTheQueue();
    void pausedLowItReadsAgainWithinItsFloor();
};

// Each row: the bytes the queue holds after each step, and whether its reader
// may read after it.
void tst_MemoryBudget::oneQueue_data()
{
    QTest::addColumn<QList<qint64>>("queued");
    QTest::addColumn<QList<bool>>("reading");
    // Within the floor and one read ahead: always reading.
    QTest::newRow("within the floor") << QList<qint64>{0, 2, 1, 0} << QList<bool>{true, true, true, true};
    // Beyond it the pool lends, up to the cap (40): paused once the next read
    // would pass it, reading again at a quarter of where it stopped.
    QTest::newRow("up to the cap, then a quarter") << QList<qint64>{20, 32, 33, 20, 9, 8}
                                                   << QList<bool>{true, true, false, false, false, true};
}

void tst_MemoryBudget::oneQueue()
{
    QFETCH(QList<qint64>, queued);
    QFETCH(QList<bool>, reading);
    MemoryBudget budget(Small);
    MemoryBudget::Queue queue(&budget);
    for (qsizetype i = 0; i < queued.size(); ++i)
        QVERIFY2(queue.update(queued[i]) == reading[i], qPrintable(QStringLiteral("step %1").arg(i)));
}

// Without a budget a queue reads until more than 4 MiB wait, and again once
// a quarter of that is left.
void tst_MemoryBudget::aloneAsASingleTunnelAlwaysWas()
{
    constexpr qint64 MiB = 1024 * 1024;
    MemoryBudget::Queue queue;
    QVERIFY(queue.update(4 * MiB));
    QVERIFY(!queue.update(4 * MiB + 1));
    QVERIFY(!queue.update(MiB + MiB / 2));
    QVERIFY(queue.update(MiB));
}

// Tunnels whose peers take nothing read until they have what they may hold;
// at no step is more charged than the total for the tunnels there are, and
// the one queue whose peer reads steadily delivers at its floor's pace.
void tst_MemoryBudget::totalHoldsAndAReaderIsNeverStarved_data()
{
    QTest::addColumn<int>("stuck");
    QTest::newRow("one beside it") << 1;
    QTest::newRow("a few") << 4;
    QTest::newRow("two hundred") << 200;
}

void tst_MemoryBudget::totalHoldsAndAReaderIsNeverStarved()
{
    QFETCH(int, stuck);
    constexpr int Steps = 100;
    MemoryBudget budget(Small);
    std::vector<std::unique_ptr<FedQueue>> queues;
    for (int i = 0; i < stuck; ++i)
        queues.push_back(std::make_unique<FedQueue>(&budget));
    FedQueue reader(&budget);
    // Two queues a tunnel: the other direction of each is idle.
    std::vector<std::unique_ptr<MemoryBudget::Queue>> idle;
    for (int i = 0; i < stuck + 1; ++i)
        idle.push_back(std::make_unique<MemoryBudget::Queue>(&budget));
    for (int step = 0; step < Steps; ++step) {
        for (auto &q : queues)
            q->step(Small.readSize, 0);
        reader.step(Small.readSize, Small.readSize);
        qint64 charged = reader.queue.charge();
        for (const auto &q : queues)
            charged += q->queue.charge();
        for (const auto &q : idle)
            charged += q->charge();
        QVERIFY2(charged <= budget.totalFor(stuck + 1), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(charged)));
        QVERIFY(budget.poolInUse() <= Small.pool);
    }
    // Each has read at least once; the pool goes to those that came first,
    // up to the cap (all of it to one alone).
    for (const auto &q : queues)
        QVERIFY(q->queued >= Small.readSize && q->queued <= Small.cap);
    if (stuck == 1)
        QCOMPARE(queues.front()->queued, Small.cap);
    // Every step the reader read, and its peer took all of it.
    QCOMPARE(reader.delivered, qint64(Steps) * Small.readSize);
}

// A queue that drains gives its borrowed bytes back, so does one that goes:
// then another may borrow them.
void tst_MemoryBudget::givenBackWithTheBytesAndTheQueue()
{
    MemoryBudget budget(Small);
    auto first = std::make_unique<MemoryBudget::Queue>(&budget);
    MemoryBudget::Queue second(&budget);
    QVERIFY(first->update(32));
    QCOMPARE(budget.poolInUse(), 32 + Small.readSize - Small.floor);
    QVERIFY(second.update(20));
    QVERIFY(!second.update(28));
    first->update(0);
    QCOMPARE(budget.poolInUse(), 28 - Small.floor);
    first->update(32);
    first.reset();
    QCOMPARE(budget.poolInUse(), 28 - Small.floor);
    QVERIFY(second.update(7));
    QVERIFY(second.update(32));
    second.update(0);
    QCOMPARE(budget.poolInUse(), 0);
}

// The pool taken by others, a queue pauses early; it reads again at a quarter
// of where it stopped, from its own floor, while the others keep the pool.
void tst_MemoryBudget::pausedLowItReadsAgainWithinItsFloor()
{
    MemoryBudget budget(Small);
    MemoryBudget::Queue hog(&budget);
    MemoryBudget::Queue other(&budget);
    QVERIFY(hog.update(32));
    QVERIFY(other.update(20));
    MemoryBudget::Queue queue(&budget);
    QVERIFY(queue.update(3));
    QVERIFY(!queue.update(5));
    QVERIFY(!queue.update(2));
    QVERIFY(queue.update(1));
    QCOMPARE(budget.poolInUse(), 32 + 20 + 2 * Small.readSize - 2 * Small.floor);
}

QTEST_GUILESS_MAIN(tst_MemoryBudget)
#include "tst_memorybudget.moc"
