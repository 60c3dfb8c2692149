#include "StdioChannel.h"

#include <cstring>

StdioChannel::StdioChannel(int inFd, int outFd, QObject *parent)
    : ByteChannel(parent), m_input(inFd), m_output(outFd)
{
    m_input.setParent(this);
    m_output.setParent(this);
    connect(&m_input, &DescriptorReader::dataRead, this, [this](const QByteArray &data) {
        m_received += data;
        Q_EMIT dataArrival(m_received.size());
    });
    // A read error ends the input like its end does: there is nothing more to relay.
    connect(&m_input, &DescriptorReader::ended, this, [this] {
        if (!m_ended && !m_closing)
            Q_EMIT closed();
    });
    connect(&m_output, &DescriptorWriter::progress, this, &StdioChannel::onOutputProgress);
    connect(&m_output, &DescriptorWriter::failed, this, [this](int error) {
        if (m_ended)
            return;
        abort();
        Q_EMIT errorOccurred(qint16(error),
                             QStringLiteral("standard output: ") + QString::fromLocal8Bit(std::strerror(error)));
    });
}

void StdioChannel::start()
{
    m_output.start();
    m_input.start();
}

void StdioChannel::sendData(const QByteArray &data)
{
    if (!m_ended)
        m_output.write(data);
}

void StdioChannel::shutdownWrite()
{
    m_shutdownPending = true;
    shutdownIfDrained();
}

void StdioChannel::close()
{
    if (m_ended || m_closing)
        return;
    m_closing = true;
    m_input.stop();
    shutdownWrite();
}

void StdioChannel::abort()
{
    if (m_ended)
        return;
    m_input.stop();
    m_output.stop();
    restore();
}

void StdioChannel::onOutputProgress(qint64 stillQueued)
{
    if (m_ended)
        return;
    shutdownIfDrained();
    if (!m_ended)
        Q_EMIT sendProgress(stillQueued);
}

void StdioChannel::shutdownIfDrained()
{
    if (!m_shutdownPending || m_output.bytesToWrite() > 0)
        return;
    m_shutdownPending = false;
    m_output.shutdownWrite();
    if (!m_closing)
        return;
    restore();
    // Raised from the loop, never from inside close().
    QMetaObject::invokeMethod(this, &StdioChannel::delivered, Qt::QueuedConnection);
}

void StdioChannel::restore()
{
    m_ended = true;
    m_input.restore();
    m_output.restore();
}
