#pragma once

#include <QByteArray>
#include <deque>

// Bytes waiting for a non-blocking socket, in call order. Chunks are kept as
// given (implicitly shared, never copied) and written with writev().
class WriteQueue {
public:
    enum class Result { Drained, WouldBlock, Failed };

    void append(const QByteArray &data);
    bool isEmpty() const { return m_bytes == 0; }
    qint64 size() const { return m_bytes; }
    void clear();

    // Writes as much as the socket takes; on Failed, *err holds errno.
    Result flush(int fd, int *err);

private:
    std::deque<QByteArray> m_chunks;
    qsizetype m_headOffset = 0;
    qint64 m_bytes = 0;
};
