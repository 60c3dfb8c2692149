/*
 * Stores each chunk beside its start offset, so an offset is found by binary search and a
 * comparison walks the chunks without joining them.
 */
#include "ByteStream.h"

#include <algorithm>
#include <cstring>

void ByteStream::append(const QByteArray &bytes)
{
    // An empty chunk would share its start offset with the next one.
    if (bytes.isEmpty())
        return;
    m_chunks.push_back(bytes);
    m_starts.push_back(m_size);
    m_size += bytes.size();
}

QByteArray ByteStream::toByteArray() const
{
    QByteArray all;
    all.reserve(m_size);
    for (const QByteArray &chunk : m_chunks)
        all += chunk;
    return all;
}

std::size_t ByteStream::chunkAt(qint64 offset) const
{
    // Finds the first chunk that starts past offset and steps back one. With starts 0 and 3,
    // offset 3 gives index 2, so chunk 1.
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), offset);
    return after == m_starts.begin() ? 0 : std::size_t(after - m_starts.begin() - 1);
}

bool ByteStream::matches(qint64 offset, const char *data, qint64 n) const
{
    if (offset < 0 || n < 0 || offset + n > m_size)
        return false;
    bool same = true;
    forEachPiece(offset, offset + n, [&](qint64 at, const char *piece, qint64 length) {
        same = same && std::memcmp(piece, data + (at - offset), std::size_t(length)) == 0;
    });
    return same;
}
