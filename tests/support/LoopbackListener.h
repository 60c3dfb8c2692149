#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>

#include <netinet/in.h>

class LoopbackSocket;

// A listening socket on 127.0.0.1 at a port the kernel picks, accepting into
// LoopbackSockets. It can also hold connections back at the TCP handshake:
// with a listen backlog of 0 and the accept queue filled by connections of
// its own that it does not accept, the kernel drops further SYNs, so a
// connecting peer stays in "connecting" (its SYN is retransmitted after 1 s,
// 3 s, ...) until releaseConnections().
class LoopbackListener : public QObject {
    Q_OBJECT
public:
    static constexpr int Backlog = 16;

    explicit LoopbackListener(QObject *parent = nullptr);
    ~LoopbackListener() override;

    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

    // From now on peers that connect stay in the handshake. Returns false if
    // the kernel would not hold them (the test cannot rely on it then).
    [[nodiscard]] bool holdConnections();
    // Peers held so far complete at their next SYN retransmission.
    void releaseConnections();
    bool isHolding() const { return !m_fillers.isEmpty(); }

    // A port on 127.0.0.1 that nothing listened on a moment ago.
    static quint16 unusedPort();
    // 127.0.0.1:port as a socket address.
    static sockaddr_in loopbackAddress(quint16 port);

Q_SIGNALS:
    // A peer was accepted. The socket is a child of this listener; the receiver may re-parent it.
    void accepted(LoopbackSocket *socket);

private:
    void onReadable();
    void dropFillers();

    int m_fd = -1;
    quint16 m_port = 0;
    QPointer<QSocketNotifier> m_notifier;
    // Our own connections that fill the accept queue while holding.
    QList<int> m_fillers;
    // Their local ports: when they come out of the queue after release they are not peers.
    QSet<quint16> m_fillerPorts;
};
