#pragma once

#include "ByteChannel.h"
#include "ClosingBudget.h"
#include "TimeLimits.h"
#include "WriteQueue.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

// Ends a connection that its socket object has already let go of: sends what
// is still queued, shuts down the write side, then reads and discards until
// the peer closes. Only then is the descriptor closed, so the kernel never
// resets a connection that still had input waiting, and the peer gets every
// byte that was queued for it. Deletes itself when done.
//
// It begins on the next turn of the event loop, so that whatever its owner
// does in the same step (listening again, say) is in place before the peer
// can see the end of stream.
//
// It gives up only as GiveUpRule says, as a member of the program's closing
// budget (shared with the closing pairs); for that it looks now and then how
// much its peer has taken. Giving up, like being destroyed with bytes still
// held, ends the connection with a reset.
class LingeringClose final : public QObject, public ClosingBudget::Member {
    Q_OBJECT
public:
    // Late input is discarded in blocks of this size, at most this many reads
    // per wake-up, so that a peer that keeps sending cannot hold up the event loop.
    static constexpr int DiscardBlock = 64 * 1024;
    static constexpr int ReadsPerWakeUp = 16;
    // How often it looks at its peer comes from limits (lingerCheck,
    // progressCheck); it is a member of budget while it holds the connection
    // (none: it closes outside any budget).
    LingeringClose(int fd, WriteQueue queue, bool shutdownAlready, const TimeLimits &limits, ClosingBudget *budget,
                   QObject *parent);
    ~LingeringClose() override;

    // Bytes still owed to the peer: queued here or not yet acknowledged in the kernel.
    qint64 heldBytes() const override;
    qint64 acknowledgedBytes() const override;
    void giveUp() override;

private:
    // Graceful closes the descriptor (what was queued has gone out),
    // Abort resets it.
    using Ending = ByteChannel::Ending;

    void begin();
    void onWritable();
    void onReadable();
    void shutdownWriteSide();
    void onLingerCheck();
    // Ends the connection and deletes this object later.
    void finish(Ending how);
    void end(Ending how);

    int m_fd;
    TimeLimits m_limits;
    QPointer<ClosingBudget> m_budget;
    WriteQueue m_queue;
    QSocketNotifier m_readNotifier;
    QSocketNotifier m_writeNotifier;
    QTimer m_lingerTimer;
    QTimer m_progressTimer;
    bool m_writeShut;
};
