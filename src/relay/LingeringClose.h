#pragma once

#include "WriteQueue.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

// Ends a connection that its socket object has already let go of: sends what
// is still queued, shuts down the write side, then reads and discards until
// the peer closes. Only then is the descriptor closed, so the kernel never
// resets a connection that still had input waiting, and the peer gets every
// byte that was queued for it. Deletes itself when done.
class LingeringClose final : public QObject {
    Q_OBJECT
public:
    // No write progress for this long while flushing: the peer is not reading.
    static constexpr int StallTimeout = 60 * 1000;
    // After the write side is shut down, how long to wait for the peer's close.
    static constexpr int LingerTimeout = 5 * 1000;

    LingeringClose(int fd, WriteQueue queue, bool shutdownAlready, QObject *parent);
    ~LingeringClose() override;

private:
    void onWritable();
    void onReadable();
    void shutdownWriteSide();
    void finish();

    int m_fd;
    WriteQueue m_queue;
    QSocketNotifier m_readNotifier;
    QSocketNotifier m_writeNotifier;
    QTimer m_timer;
    bool m_peerEnded = false;
};
