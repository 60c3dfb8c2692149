/*
 * Keeps the entries in one list and slips in a flag entry when the probe's value has changed. The
 * probe is polled: add(), take() and peek() each ask it first, so a change there and back between
 * two calls leaves no trace.
 */
#include "Journal.h"

#include <utility>

void Journal::add(const QString &entry)
{
    noteFlagChange();
    m_entries.append(entry);
}

void Journal::watchFlag(std::function<int()> probe)
{
    m_flagProbe = std::move(probe);
    // The value at this moment is the baseline, so starting to watch records nothing by itself.
    m_lastFlag = m_flagProbe ? m_flagProbe() : 0;
}

QStringList Journal::take()
{
    noteFlagChange();
    return std::exchange(m_entries, {});
}

QStringList Journal::peek()
{
    noteFlagChange();
    return m_entries;
}

void Journal::noteFlagChange()
{
    if (!m_flagProbe)
        return;
    const int now = m_flagProbe();
    if (now == m_lastFlag)
        return;
    m_lastFlag = now;
    m_entries.append(QStringLiteral("flag %1").arg(now));
}

QString Journal::bytesText(const QByteArray &bytes)
{
    if (bytes.size() > LongData)
        return QStringLiteral("[%1 bytes]").arg(bytes.size());
    QString text;
    for (const char c : bytes) {
        // char may be signed; as unsigned, byte 0xe9 fails the range test below and is written as
        // \xe9, not as a negative number.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        case '\\':
            text += QLatin1String("\\\\");
            break;
        default:
            if (b >= 0x20 && b < 0x7f)
                text += QLatin1Char(c);
            else
                text += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}
