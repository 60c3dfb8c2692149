#include "LogEntryFormat.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr QByteArrayView ClientPrefix("CLIENT> ");
constexpr QByteArrayView ServerPrefix("SERVER> ");
constexpr QByteArrayView StartedLabel("**** DEBUG STARTED ");
constexpr QByteArrayView StoppedLabel("**** DEBUG STOPPED ");
constexpr QByteArrayView StampEnd(" ****\r\n");

// The locale's time of day with seconds, as in "10:15:00 PM", and like the
// short form without a time zone. The long form carries seconds in every locale
// Qt knows, but also the zone ("h:mm:ss AP t", "H:mm:ss (t)", "t HH:mm:ss"):
// the zone is cut out with the brackets and blanks that set it apart. Should a
// locale's long form have no seconds, its short form gets them after the minutes.
QString timeOfDayFormat(const QLocale &locale)
{
    // Text in quotes is literal: format letters are only in the first, third,
    // ... pieces of a split at the quote marks.
    static const QRegularExpression zone(QStringLiteral("\\s*[(\\[]?t+[)\\]]?\\s*"));
    QStringList pieces = locale.timeFormat(QLocale::LongFormat).split(QLatin1Char('\''));
    bool hasSeconds = false;
    for (qsizetype i = 0; i < pieces.size(); i += 2) {
        pieces[i].replace(zone, QStringLiteral(" "));
        hasSeconds = hasSeconds || pieces[i].contains(QLatin1Char('s'));
    }
    QString format = pieces.join(QLatin1Char('\'')).trimmed();
    if (hasSeconds)
        return format;

    format = locale.timeFormat(QLocale::ShortFormat);
    const qsizetype minutes = format.indexOf(QLatin1String("mm"));
    if (minutes <= 0)
        return format;
    // The separator between hours and minutes goes before the seconds too.
    const QChar separator = format.at(minutes - 1).isLetter() ? QLatin1Char(':') : format.at(minutes - 1);
    return format.insert(minutes + 2, QString(separator) + QLatin1String("ss"));
}

} // namespace

LogEntryFormat::LogEntryFormat()
    : m_clock(&QDateTime::currentDateTime), m_locale(QLocale::system()), m_timeFormat(timeOfDayFormat(m_locale))
{
}

void LogEntryFormat::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&QDateTime::currentDateTime);
}

void LogEntryFormat::setLocale(const QLocale &locale)
{
    m_locale = locale;
    m_timeFormat = timeOfDayFormat(locale);
}

QByteArray LogEntryFormat::accepted(TunnelNumber tunnel, const QString &remoteHost, const QString &remoteHostIP,
                                    qint32 requestId)
{
    const EntryHead head = stampHead(tunnel);
    return head.view().toByteArray() + "Connection request from " + remoteHost.toUtf8() + " ["
           + remoteHostIP.toUtf8() + "] <> ID: " + QByteArray::number(tunnel.value_or(requestId)) + "\r\n";
}

QByteArray LogEntryFormat::stamp(Stamp which) const
{
    // One reading of the clock for both, so a moment at midnight cannot pair
    // one day's date with the next day's time.
    const QDateTime now = m_clock();
    QByteArray entry = (which == Stamp::Started ? StartedLabel : StoppedLabel).toByteArray();
    entry += m_locale.toString(now.date(), QLocale::ShortFormat).toUtf8();
    entry += '/';
    entry += m_locale.toString(now.time(), m_timeFormat).toUtf8();
    entry += StampEnd;
    return entry;
}

EntryHead LogEntryFormat::stampHead(TunnelNumber tunnel)
{
    EntryHead head;
    if (tunnel)
        head.append("[").appendNumber(*tunnel).append("] ");
    return head;
}

EntryHead LogEntryFormat::dataHead(TunnelNumber tunnel, Side side, qsizetype length)
{
    EntryHead head = stampHead(tunnel);
    head.append(side == Side::Client ? ClientPrefix : ServerPrefix);
    if (tunnel)
        head.appendNumber(length).append("\r\n");
    return head;
}

// Stands in the file where text was dropped because it could not be written
// and memory for it had run out.
QByteArray LogEntryFormat::gapMarker(qint64 missingBytes)
{
    return "**** DEBUG GAP: " + QByteArray::number(missingBytes) + " BYTES MISSING ****\r\n";
}
