#pragma once

#include <QByteArray>
#include <deque>

// Bytes waiting for a non-blocking descriptor, in call order. Chunks are kept
// as given (implicitly shared, never copied) and written many at a time: with
// sendmsg() to a socket, with writev() to anything else (a pipe, a terminal).
class WriteQueue {
public:
    enum class Result { Drained, WouldBlock, Failed };
    enum class Target { Socket, AnyDescriptor };
    struct Outcome {
        Result result = Result::Drained;
        // errno on Failed, 0 otherwise.
        int err = 0;
    };

    // Sockets unless told otherwise; set before the first flush().
    void setTarget(Target target) { m_target = target; }

    void append(const QByteArray &data);
    bool isEmpty() const { return m_bytes == 0; }
    qint64 size() const { return m_bytes; }
    void clear();

    // Writes as much as the descriptor takes.
    Outcome flush(int fd);

private:
    std::deque<QByteArray> m_chunks;
    qsizetype m_headOffset = 0;
    qint64 m_bytes = 0;
    Target m_target = Target::Socket;
};
