#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include "NonBlockingDescriptor.h"
#include "WriteQueue.h"

// Writes to a descriptor that the program was given (standard output: a pipe,
// a socket, a terminal or a file) from the event loop: bytes are queued and
// written as the descriptor takes them, in order, never blocking the loop.
// Like DescriptorReader it switches the descriptor to non-blocking mode and
// gives it back as it was by restore().
class DescriptorWriter final : public QObject {
    Q_OBJECT
public:
    explicit DescriptorWriter(int fd, QObject *parent = nullptr);
    ~DescriptorWriter() override;

    void start();
    // Queued behind what was given before. A failure is raised later, from the loop.
    void write(const QByteArray &data);
    qint64 bytesToWrite() const { return m_queue.size(); }
    // Ends the write direction so that the reader sees end of stream: a
    // socket is shut down (even if another process holds it too); any other
    // descriptor is replaced by /dev/null. Call once drained.
    void shutdownWrite();
    // Drops what is queued and writes no more.
    void stop();
    void restore();

Q_SIGNALS:
    // Some queued bytes left; stillQueued is what remains (0: drained).
    void progress(qint64 stillQueued);
    void failed(int error);

private:
    void flush();
    void onWritable();

    int m_fd;
    NonBlockingDescriptor m_mode;
    bool m_failed = false;
    WriteQueue m_queue;
    QPointer<QSocketNotifier> m_notifier;
};
