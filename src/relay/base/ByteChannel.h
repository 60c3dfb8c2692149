#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// One end of a stream of bytes, as the tunnel sees it: what arrives from the
// peer, what is queued for it, and the ways the stream ends. A TCP connection
// (EventSocket) and the program's standard input/output pair (StdioChannel)
// both are one; the relay engine (TunnelRelay) talks to nothing else, so it
// never knows which it carries. Beginning a stream (listening, accepting,
// connecting) is the socket's own business.
//
// Every operation returns at once; outcomes arrive later as signals on the
// event loop, never from inside an operation.
class ByteChannel : public QObject {
    Q_OBJECT
public:
    // The two ways a stream ends: Graceful delivers what is queued first,
    // Abort gives it up with a reset.
    enum class Ending { Graceful, Abort };

    using QObject::QObject;
    ~ByteChannel() override = default;

    // Queued behind what was given before; bytes leave in call order.
    virtual void sendData(const QByteArray &data) = 0;
    // Everything received and not yet taken.
    virtual QByteArray getData() = 0;
    // Bytes given to sendData() that have not left yet.
    virtual qint64 bytesToWrite() const = 0;
    // Ends the sending direction once everything queued has left (half-close).
    virtual void shutdownWrite() = 0;
    // Flow control: while paused nothing is read, so the peer is held back.
    virtual void setReadingPaused(bool paused) = 0;
    // Ends gracefully: what is queued is still delivered, then the stream
    // closes. No further signal is raised for it.
    virtual void close() = 0;
    // Ends now with a reset (the peer can tell a cut stream from a complete
    // one): whatever was queued is dropped. No further signal is raised for it.
    virtual void abort() = 0;

Q_SIGNALS:
    void dataArrival(qint64 bytesTotal);
    // The peer's orderly end of stream, after a dataArrival() for every byte
    // it sent first; the sending direction stays usable.
    void closed();
    // The stream broke (refusal, reset, a failed write, a time-out).
    void errorOccurred(qint16 number, const QString &description);
    // Some queued bytes left; bytesStillQueued is what remains.
    void sendProgress(qint64 bytesStillQueued);
};
