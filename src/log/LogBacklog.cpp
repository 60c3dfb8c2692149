#include "LogBacklog.h"

#include "LogEntryFormat.h"

#include <array>

LogBacklog::LogBacklog(const QString &path) : m_file(path) {}

void LogBacklog::setFilePath(const QString &path)
{
    const std::chrono::milliseconds interval = m_file.checkInterval();
    m_file = LogFile(path);
    m_file.setCheckInterval(interval);
    m_nowhere = false;
}

void LogBacklog::append(const QByteArray &text)
{
    if (fits(text.size()))
        m_waiting.append(text);
    else
        m_missingBytes += text.size();
}

LogFile::Outcome LogBacklog::writeThrough(std::span<const QByteArrayView> entry, std::size_t groupSize)
{
    Q_ASSERT(entry.size() + 2 <= std::size_t(LogFile::MaxParts));

    const QByteArray marker = m_missingBytes > 0 ? LogEntryFormat::gapMarker(m_missingBytes) : QByteArray();
    std::array<QByteArrayView, LogFile::MaxParts> parts{};
    std::size_t count = 0;
    parts[count++] = m_waiting;
    parts[count++] = marker;
    for (const QByteArrayView part : entry)
        parts[count++] = part;

    LogFile::Outcome outcome;
    if (m_nowhere)
        outcome.failure = QStringLiteral("it has no place to be written");
    else
        outcome = m_file.append(std::span(parts.data(), count));
    m_bytesWritten += outcome.written;

    // Put back, in log order, what did not reach the file.
    qint64 done = outcome.written;
    const qint64 fromWaiting = qMin(done, qint64(m_waiting.size()));
    done -= fromWaiting;
    if (fromWaiting == m_waiting.size())
        m_waiting.clear();
    else if (fromWaiting > 0)
        m_waiting.remove(0, fromWaiting);

    if (!marker.isEmpty() && done > 0) {
        const qint64 fromMarker = qMin(done, qint64(marker.size()));
        done -= fromMarker;
        m_waiting.append(QByteArrayView(marker).sliced(fromMarker));
        m_missingBytes = 0;
    }

    // Entry by entry (the whole span is one without a group size): the rest of
    // one that the file began is kept whole, one not begun is kept or dropped.
    const std::size_t group = groupSize == 0 ? entry.size() : groupSize;
    for (std::size_t first = 0; first < entry.size(); first += group) {
        const std::span<const QByteArrayView> one = entry.subspan(first, qMin(group, entry.size() - first));
        if (done == 0) {
            keep(one);
            continue;
        }
        for (const QByteArrayView part : one) {
            const qint64 fromPart = qMin(done, part.size());
            done -= fromPart;
            if (fromPart < part.size())
                m_waiting.append(part.sliced(fromPart));
        }
    }
    return outcome;
}

void LogBacklog::keep(std::span<const QByteArrayView> parts)
{
    qint64 total = 0;
    for (const QByteArrayView part : parts)
        total += part.size();
    if (!fits(total)) {
        m_missingBytes += total;
        return;
    }
    for (const QByteArrayView part : parts)
        m_waiting.append(part);
}

bool LogBacklog::fits(qint64 bytes) const
{
    // Once text was dropped, later text is dropped too until the gap marker is
    // in the file, so the marker stands exactly where the text is missing.
    return m_missingBytes == 0 && m_waiting.size() + bytes <= m_waitingLimit;
}
