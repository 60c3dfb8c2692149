#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include "NonBlockingDescriptor.h"
#include "ReadBlocks.h"

// Reads a descriptor that the program was given (standard input: a pipe, a
// socket, a terminal or a file) on the event loop. A pipe, socket or terminal
// is switched to non-blocking mode for as long as it is read and given back
// as it was by restore(), which the program calls before it leaves.
class DescriptorReader final : public QObject {
    Q_OBJECT
public:
    explicit DescriptorReader(int fd, QObject *parent = nullptr);
    ~DescriptorReader() override;

    // Begins reading; an unusable descriptor ends at once (ended()).
    void start();
    // Flow control: while paused nothing is read, so the writer is held back.
    void setPaused(bool paused);
    // Stops reading for good.
    void stop();
    void restore();

Q_SIGNALS:
    void dataRead(const QByteArray &data);
    // End of input; a read error (errno) counts as the end too.
    void ended(int error);

private:
    void onReadable();
    void finish(int error);

    int m_fd;
    NonBlockingDescriptor m_mode;
    ReadBlocks m_blocks;
    bool m_paused = false;
    bool m_done = false;
    QPointer<QSocketNotifier> m_notifier;
};
