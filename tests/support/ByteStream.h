#pragma once

#include <QByteArray>

#include <vector>

// A byte stream kept as the chunks it was built from, shared rather than
// copied: the harness records megabytes per input and compares them piece by
// piece, so concatenating would cost more than the session under test.
class ByteStream {
public:
    void append(const QByteArray &bytes);
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    // The whole stream in one array (a copy: for a test's comparison).
    QByteArray toByteArray() const;

    // Whether the stream holds data[0, n) from offset on.
    bool matches(qint64 offset, const char *data, qint64 n) const;
    bool matches(qint64 offset, const QByteArray &bytes) const
    {
        return matches(offset, bytes.constData(), bytes.size());
    }

    // Calls piece(offset, data, length) for the contiguous pieces of [from, to).
    template<typename Piece>
    void forEachPiece(qint64 from, qint64 to, Piece piece) const
    {
        for (std::size_t i = chunkAt(from); from < to && i < m_chunks.size(); ++i) {
            const qint64 start = m_starts[i];
            const qint64 skip = from - start;
            const qint64 n = qMin(to, start + m_chunks[i].size()) - from;
            piece(from, m_chunks[i].constData() + skip, n);
            from += n;
        }
    }

private:
    // The chunk that holds offset (offset < size()).
    std::size_t chunkAt(qint64 offset) const;

    std::vector<QByteArray> m_chunks;
    std::vector<qint64> m_starts;
    qint64 m_size = 0;
};
