#pragma once

#include "ByteChannel.h"
#include "DescriptorReader.h"
#include "DescriptorWriter.h"

// The program's standard input and output as one ByteChannel, for a tunnel
// whose client is whoever started us (ssh's ProxyCommand): the input is what
// arrives, the output is where sent bytes go. Both descriptors are switched to
// non-blocking mode by start() and given back as they were when the channel
// ends or is destroyed.
//
// close() ends reading and shuts the output once everything queued is
// written (delivered() tells when); abort() drops what is queued.
class StdioChannel final : public ByteChannel {
    Q_OBJECT
public:
    StdioChannel(int inFd, int outFd, QObject *parent = nullptr);

    void start();

    void sendData(const QByteArray &data) override;
    QByteArray getData() override { return std::exchange(m_received, {}); }
    qint64 bytesToWrite() const override { return m_output.bytesToWrite(); }
    void shutdownWrite() override;
    void setReadingPaused(bool paused) override { m_input.setPaused(paused); }
    void close() override;
    void abort() override;

Q_SIGNALS:
    // After close(): everything queued has been written and the output shut.
    void delivered();

private:
    void onOutputProgress(qint64 stillQueued);
    void shutdownIfDrained();
    void restore();

    DescriptorReader m_input;
    DescriptorWriter m_output;
    QByteArray m_received;
    bool m_shutdownPending = false;
    bool m_closing = false;
    bool m_ended = false;
};
