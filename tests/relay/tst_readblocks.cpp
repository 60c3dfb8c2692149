#include "ReadBlocks.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

// How a read's bytes leave ReadBlocks: a chunk of HandOnFrom bytes or more is
// the block it was read into (no copy) as long as a slot is free, a shorter
// one is a copy, and the blocks handed on never outnumber the slots, however
// many chunks their users hold on to. A pipe as large as a block stands in for
// a socket: each chunk is written whole, then read.
class tst_ReadBlocks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void handsOnLargeReadsCopiesSmallOnes_data();
    void handsOnLargeReadsCopiesSmallOnes();
    void blocksHeldNeverOutnumberTheSlots();
};

namespace {

struct Pipe {
    int ends[2] = {-1, -1};

    Pipe()
    {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        if (::fcntl(ends[1], F_SETPIPE_SZ, int(ReadBlocks::BlockSize)) < ReadBlocks::BlockSize) {
            ::close(ends[0]);
            ::close(ends[1]);
            ends[0] = ends[1] = -1;
        }
    }
    ~Pipe()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    bool isOpen() const { return ends[0] >= 0; }
    // Chunk number i of size bytes, through the pipe and read as one chunk.
    qint64 pass(qint64 size, int i, QByteArray *chunk) const
    {
        const QByteArray bytes(size, char('a' + i % 26));
        if (::write(ends[1], bytes.constData(), std::size_t(size)) != size)
            return -1;
        return ReadBlocks::read(ends[0], chunk);
    }
};

// A chunk that still holds the space of a whole block was not copied.
bool isBlock(const QByteArray &chunk)
{
    return chunk.capacity() >= ReadBlocks::BlockSize;
}

} // namespace

void tst_ReadBlocks::handsOnLargeReadsCopiesSmallOnes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("handedOn");
    QTest::newRow("one byte") << qint64(1) << false;
    QTest::newRow("just under the hand-on size") << ReadBlocks::HandOnFrom - 1 << false;
    QTest::newRow("the hand-on size") << ReadBlocks::HandOnFrom << true;
    QTest::newRow("a whole block") << ReadBlocks::BlockSize << true;
}

void tst_ReadBlocks::handsOnLargeReadsCopiesSmallOnes()
{
    QFETCH(qint64, size);
    QFETCH(bool, handedOn);
    const Pipe pipe;
    QVERIFY(pipe.isOpen());
    for (int i = 0; i < 3; ++i) {
        QByteArray chunk;
        QCOMPARE(pipe.pass(size, i, &chunk), size);
        QCOMPARE(chunk, QByteArray(size, char('a' + i)));
        QCOMPARE(isBlock(chunk), handedOn);
    }
}

void tst_ReadBlocks::blocksHeldNeverOutnumberTheSlots()
{
    constexpr qint64 Size = 200 * 1024;
    constexpr int Reads = ReadBlocks::Slots + 4;
    const Pipe pipe;
    QVERIFY(pipe.isOpen());
    std::vector<QByteArray> held;
    auto readOne = [&] {
        QByteArray chunk;
        if (pipe.pass(Size, int(held.size()), &chunk) != Size)
            return false;
        held.push_back(chunk);
        return true;
    };
    // Every chunk is kept by its user: once the slots are full of blocks in
    // use, the reads are copies, and their bytes are still right.
    for (int i = 0; i < Reads; ++i)
        QVERIFY(readOne());
    int blocks = 0;
    for (int i = 0; i < Reads; ++i) {
        QCOMPARE(held[std::size_t(i)], QByteArray(Size, char('a' + i % 26)));
        blocks += isBlock(held[std::size_t(i)]) ? 1 : 0;
    }
    QVERIFY2(blocks <= ReadBlocks::Slots, qPrintable(QString::number(blocks)));
    QVERIFY(blocks > 0);
    QVERIFY(!isBlock(held.back()));
    // Let go of, the blocks are read into again and handed on again.
    held.clear();
    QVERIFY(readOne());
    QVERIFY(isBlock(held.back()));
    QCOMPARE(held.back(), QByteArray(Size, 'a'));
}

QTEST_GUILESS_MAIN(tst_ReadBlocks)
#include "tst_readblocks.moc"
