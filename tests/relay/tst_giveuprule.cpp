// The order in which the closing budget gives connections up, from what each
// one's peer has taken over time: never a steady reader while one that takes
// nothing is kept, whatever their age.
#include "GiveUpRule.h"

#include <QTest>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 Look = 250;

// A closing connection as the budget sees it: it began closing at begunAt
// holding held bytes, its peer having taken takenBefore until then; it takes
// perSecond from then until stopsAt (never if -1), looked at every Look ms as
// the relay does.
struct Peer {
    qint64 held;
    qint64 begunAt;
    qint64 perSecond;
    // A point on the same clock as begunAt, not a duration.
    qint64 stopsAt = -1;
    qint64 takenBefore = 0;
};

GiveUpRule::Progress progressOf(const Peer &peer, qint64 nowMs)
{
    GiveUpRule::Progress progress(peer.held, peer.takenBefore, peer.begunAt);
    // The first look comes one interval after closing began. A peer that began less than 250 ms
    // before nowMs is therefore never looked at, and its perSecond has no effect.
    for (qint64 t = peer.begunAt + Look; t <= nowMs; t += Look) {
        // Taking stops at stopsAt while the looks go on. With 200000 a second from 0 and stopsAt
        // 5000, the looks from 5000 onwards all see 1000000 bytes taken.
        const qint64 until = peer.stopsAt < 0 ? t : std::min(t, peer.stopsAt);
        const qint64 taken = std::max<qint64>(until - peer.begunAt, 0) * peer.perSecond / 1000;
        // A peer cannot take more than was held: 1 MiB at 1 MiB a second is empty after one second
        // and stays at 0.
        progress.look(std::max<qint64>(peer.held - taken, 0), t);
    }
    return progress;
}

} // namespace

// Lets a list of peers be stored as a column of the test table.
Q_DECLARE_METATYPE(QList<Peer>)

class tst_GiveUpRule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pairCountsWhatItsPeersAcknowledge_data();
    void pairCountsWhatItsPeersAcknowledge();
    void order_data();
    void order();
};

void tst_GiveUpRule::order_data()
{
    QTest::addColumn<QList<Peer>>("closing");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<qint64>("budget");
    // Positions in the closing list, in the order in which the connections are given up.
    QTest::addColumn<QList<qsizetype>>("givenUp");

    const qint64 now = 10000;
    // Together exactly 12 MiB: a total equal to the budget is still within it.
    QTest::newRow("within the budget nobody goes")
        << QList<Peer>{{6 * MiB, 0, 0}, {6 * MiB, 100, 0}} << now << 12 * MiB << QList<qsizetype>{};
    // The reader has taken 1000000 bytes in ten seconds. Giving up one stalled 6 MiB connection is
    // enough to get below 16 MiB, and position 1 has been silent longest.
    QTest::newRow("a steady reader older than the stalled ones is kept")
        << QList<Peer>{{4 * MiB, 0, 100000}, {6 * MiB, 1000, 0}, {6 * MiB, 2000, 0}, {6 * MiB, 3000, 0}} << now
        << 16 * MiB << QList<qsizetype>{1};
    QTest::newRow("a slow reader, a window of bytes a second")
        << QList<Peer>{{4 * MiB, 0, 64 * 1024}, {6 * MiB, 9000, 0}, {6 * MiB, 2000, 0}} << now << 12 * MiB
        << QList<qsizetype>{2};
    // Left are 3, 3 and 2.5 MiB. The second has been silent since 1000 and the third since 2500;
    // once both are gone, the first holds exactly the budget.
    QTest::newRow("the longest silent stalled one first")
        << QList<Peer>{{6 * MiB, 0, MiB / 2, 6000}, {3 * MiB, 1000, 0}, {3 * MiB, 2000, MiB, 2500}} << now << 3 * MiB
        << QList<qsizetype>{1, 2};
    // The reader is down to 2 MiB. Giving up either one would meet the budget, so the row tests
    // the choice and not the amount.
    QTest::newRow("a newcomer before a steady reader")
        << QList<Peer>{{12 * MiB, 0, MiB}, {6 * MiB, now, 0}} << now << 6 * MiB << QList<qsizetype>{1};
    QTest::newRow("newcomers oldest first, a reader last")
        << QList<Peer>{{4 * MiB, 8000, MiB}, {6 * MiB, 9000, 0}, {6 * MiB, 9500, 0}, {6 * MiB, now, 0}} << now
        << 2 * MiB << QList<qsizetype>{1, 2, 3};
    // Both began 100 ms ago and have not been looked at, so they differ only in takenBefore.
    QTest::newRow("what a reader took before closing counts")
        << QList<Peer>{{6 * MiB, 9900, MiB, -1, 0}, {6 * MiB, 9900, MiB, -1, 8 * MiB}} << now << 8 * MiB
        << QList<qsizetype>{0};
    // The second peer's first look would be due at 10050, so its 400000 a second never shows.
    QTest::newRow("taken only what a kernel buffers, the one silent longest first")
        << QList<Peer>{{6 * MiB, 9000, 0, -1, 64 * 1024}, {6 * MiB, 9800, 400000, -1, 0}, {6 * MiB, 9700, 0, -1, 128 * 1024}}
        << now << 12 * MiB << QList<qsizetype>{0};
    QTest::newRow("a newcomer too new to have been looked at is not preferred to older ones that take nothing")
        << QList<Peer>{{6 * MiB, 9000, 0}, {6 * MiB, now, MiB}} << now << 6 * MiB << QList<qsizetype>{0};
    QTest::newRow("a reader that stopped is stalled, before a newcomer")
        << QList<Peer>{{6 * MiB, 0, 200000, 5000}, {6 * MiB, now, 0}} << now << 8 * MiB << QList<qsizetype>{0};
    // Taken so far are 2000000, 500000 and 3000000 bytes; giving up the second alone brings the
    // total below 12 MiB.
    QTest::newRow("of readers the one that has taken least first")
        << QList<Peer>{{6 * MiB, 5000, 400000}, {6 * MiB, 0, 50000}, {6 * MiB, 7000, 1000000}} << now << 12 * MiB
        << QList<qsizetype>{1};
    // The first peer is empty after one second. It is passed over although it has been silent
    // longest.
    QTest::newRow("one that holds nothing frees nothing")
        << QList<Peer>{{MiB, 0, MiB, 2000}, {6 * MiB, 5000, 0}, {6 * MiB, 6000, MiB}} << now << MiB
        << QList<qsizetype>{1, 2};
    // After the three stalled ones the reader still holds 4242880 bytes, just above the 4194304
    // allowed, so it has to go as well.
    QTest::newRow("every stalled one before any reader, as many as needed")
        << QList<Peer>{{5 * MiB, 0, 100000}, {5 * MiB, 1000, 0}, {5 * MiB, 3000, 0}, {5 * MiB, 5000, 0}} << now
        << 4 * MiB << QList<qsizetype>{1, 2, 3, 0};
}

void tst_GiveUpRule::order()
{
    QFETCH(QList<Peer>, closing);
    QFETCH(qint64, nowMs);
    QFETCH(qint64, budget);
    QFETCH(QList<qsizetype>, givenUp);

    // Kept in the order of closing, because the result names connections by position.
    QList<GiveUpRule::Progress> progress;
    for (const Peer &peer : closing)
        progress.append(progressOf(peer, nowMs));
    TimeLimits limits;
    limits.closingBudget = budget;
    QCOMPARE(GiveUpRule::toGiveUp(progress, nowMs, limits), givenUp);
}

void tst_GiveUpRule::pairCountsWhatItsPeersAcknowledge_data()
{
    QTest::addColumn<qint64>("heldPerLook");
    QTest::addColumn<qint64>("ackedPerLook");
    QTest::addColumn<bool>("stalled");
    // A closing pair queues what its client still sends: what it holds may
    // grow while its peers take bytes, and only what they acknowledge tells.
    QTest::newRow("holds more, its proxy takes bytes") << 64 * 1024LL << 32 * 1024LL << false;
    QTest::newRow("holds more, nothing is taken") << 64 * 1024LL << 0LL << true;
    QTest::newRow("holds the same, nothing is taken") << 0LL << 0LL << true;
    // A shrinking amount counts as taking even when no acknowledgement is reported.
    QTest::newRow("holds less, the kernel does not count") << -64 * 1024LL << 0LL << false;
}

void tst_GiveUpRule::pairCountsWhatItsPeersAcknowledge()
{
    QFETCH(qint64, heldPerLook);
    QFETCH(qint64, ackedPerLook);
    QFETCH(bool, stalled);
    qint64 held = 4 * MiB;
    qint64 acked = MiB;
    GiveUpRule::Progress progress(held, acked, 0);
    const qint64 stalledAfter = TimeLimits::standard().stalledAfter;
    qint64 t = 0;
    // Looking on for twice stalledAfter gives a peer that takes nothing enough time to count as
    // stalled.
    for (; t < 2 * stalledAfter; t += Look) {
        held += heldPerLook;
        acked += ackedPerLook;
        progress.look(held, acked, t);
    }
    QCOMPARE(progress.stalled(t, stalledAfter), stalled);
    QCOMPARE(progress.held(), held);
    // Not an equality: in the row where the held amount shrinks without acknowledgements, more may
    // count as taken than was acknowledged.
    QVERIFY(progress.taken() >= acked);
}

QTEST_GUILESS_MAIN(tst_GiveUpRule)
#include "tst_giveuprule.moc"
