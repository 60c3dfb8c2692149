#pragma once

#include <QtGlobal>

// A connection that a listener accepted and handed out with take(): the id it
// was announced under and, from a real listener, its descriptor. A socket
// carries it on (EventSocket::carry). One that nobody carries is reset when
// this value goes, like a refused client: nothing was read from it or sent
// to it, so its peer must not take the end for an empty answer.
class AcceptedConnection {
public:
    // None: what take() gives for an id that is not the one announced.
    static AcceptedConnection none(qint32 requestId);
    // fd: the accepted descriptor, or -1 from a listener without one (a test's).
    AcceptedConnection(qint32 requestId, int fd);
    AcceptedConnection() = default;
    ~AcceptedConnection();
    AcceptedConnection(AcceptedConnection &&other) noexcept;
    AcceptedConnection &operator=(AcceptedConnection &&other) noexcept;
    AcceptedConnection(const AcceptedConnection &) = delete;
    AcceptedConnection &operator=(const AcceptedConnection &) = delete;

    // Whether it holds a connection at all.
    bool isValid() const { return m_valid; }
    explicit operator bool() const { return m_valid; }
    qint32 requestId() const { return m_requestId; }
    // Hands the descriptor to the carrying socket (-1 if none); nothing is held after.
    int releaseDescriptor();
    // Turns the connection away now with a reset; nothing is held after.
    void refuse();

private:
    bool m_valid = false;
    qint32 m_requestId = 0;
    int m_fd = -1;
};
