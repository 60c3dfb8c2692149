#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <array>

// The short text in front of an entry's bytes ("CLIENT> ", or a numbered
// tunnel's "[7] CLIENT> 1234\r\n"), held inside the entry itself: an entry
// waiting for the writer thread owns it without a heap allocation of its own.
class EntryHead {
public:
    // Room for the longest head: "[-2147483648] SERVER> 9223372036854775807\r\n".
    static constexpr qsizetype Capacity = 48;

    EntryHead() = default;
    explicit EntryHead(QByteArrayView text) { append(text); }

    // Text beyond Capacity is cut off; no head the log writes comes near it.
    EntryHead &append(QByteArrayView text)
    {
        const qsizetype n = std::min(text.size(), Capacity - m_size);
        std::copy_n(text.data(), n, m_bytes.data() + m_size);
        m_size += n;
        return *this;
    }
    EntryHead &appendNumber(qint64 value);

    QByteArrayView view() const { return QByteArrayView(m_bytes.data(), m_size); }
    qsizetype size() const { return m_size; }

private:
    std::array<char, Capacity> m_bytes{};
    qsizetype m_size = 0;
};
