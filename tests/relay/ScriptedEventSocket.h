#pragma once

#include "EventSocket.h"
#include "Journal.h"

// An event socket with no network behind it: every operation the session calls
// is written to the journal under this socket's name ("In.close",
// "Out.connect host:port", "In.send <bytes>"), and the test raises each event
// itself. It keeps just enough state to answer the session the way a real
// socket would: the bytes waiting for getData(), the peer's addresses once a
// connection was accepted, a queue length the test sets.
class ScriptedEventSocket final : public EventSocket {
    Q_OBJECT
public:
    ScriptedEventSocket(const QString &name, Journal &journal, QObject *parent = nullptr);

    void close() override;
    void abort() override;
    void setLocalPort(qint32 port) override;
    qint32 localPort() const override { return m_localPort; }
    [[nodiscard]] SocketError listen() override;
    void accept(qint32 requestId) override;
    void connectTo(const QString &host, const QString &port) override;
    void sendData(const QByteArray &data) override;
    QByteArray getData() override;
    // The peer's addresses exist only while an accepted connection is carried,
    // so a read before accept() shows up as empty texts in the log.
    QString remoteHost() const override;
    QString remoteHostIP() const override;
    void shutdownWrite() override;
    qint64 bytesToWrite() const override { return m_bytesToWrite; }
    // Journals "pause"/"resume" only when the paused state changes: asking a
    // socket that reads to read is no step at all.
    void setReadingPaused(bool paused) override;
    void setConnectTimeout(int milliseconds) override;

    // What the next accepted connection's peer looks like.
    void setPeer(const QString &host, const QString &ip);
    // What bytesToWrite() answers until the next sendProgress or close.
    void setBytesToWrite(qint64 bytes) { m_bytesToWrite = bytes; }
    // Every later listen() fails with err; a default SocketError lets it succeed.
    void failListenWith(const SocketError &err) { m_listenError = err; }

    void raiseConnectionRequest(qint32 requestId);
    // Makes bytes wait for getData(), then raises dataArrival.
    void raiseDataArrival(const QByteArray &bytes);
    void raiseConnected();
    void raiseClosed();
    void raiseError(qint16 number, const QString &description);
    // stillQueued becomes the answer of bytesToWrite(), then sendProgress is raised.
    void raiseSendProgress(qint64 stillQueued);

    bool isReadingPaused() const { return m_paused; }
    // Everything given to sendData() since this object was made, in order.
    QByteArray sentBytes() const { return m_sent; }

private:
    void note(const QString &step);

    QString m_name;
    Journal &m_journal;
    qint32 m_localPort = 0;
    SocketError m_listenError;
    bool m_carriesAccepted = false;
    QString m_peerHost = QStringLiteral("client.test");
    QString m_peerIP = QStringLiteral("127.0.0.1");
    QByteArray m_received;
    QByteArray m_sent;
    qint64 m_bytesToWrite = 0;
    bool m_paused = false;
};
