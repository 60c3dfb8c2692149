#include "VerboseReport.h"

#include "ArgumentText.h"
#include "ReasonTable.h"

#include <utility>

namespace {

QString withMessage(const QString &words, const QString &message)
{
    return message.isEmpty() ? words : words + QStringLiteral(": ") + message;
}

QString byteCount(qint64 count)
{
    return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
}

} // namespace

VerboseReport::VerboseReport(const QString &destination, const QString &proxyLabel, const QString &clientName,
                             Tell tell, QObject *parent)
    : QObject(parent), m_destination(ArgumentText::escaped(destination)), m_proxyLabel(proxyLabel),
      m_clientName(clientName), m_tell(std::move(tell))
{
}

QString VerboseReport::reasonText(TunnelEnd::Reason reason, const QString &message, const QString &proxyFailure)
{
    using Detail = ReasonTable::Detail;
    const ReasonTable::Meaning &row = ReasonTable::of(reason);
    const QString words = ReasonTable::of(row.reportedAs).words;
    const QString detail = row.detail == Detail::Message                   ? message
                           : row.detail == Detail::MessageElseProxyFailure ? (message.isEmpty() ? proxyFailure : message)
                           : row.detail == Detail::ProxyFailure            ? (message.isEmpty() ? proxyFailure : message)
                                                                           : QString();
    // Without a message the budget of bytes waiting to be delivered gave it
    // up; with one, a peer that took nothing for too long.
    if (row.detail == Detail::MessageElseBudget)
        return message.isEmpty() ? words + QStringLiteral(" by the memory budget") : withMessage(words, message);
    return withMessage(words, detail);
}

void VerboseReport::clientAccepted(const QString &address, quint16 port)
{
    // A failure left from an earlier client must not explain this one's end.
    m_proxyFailure.clear();
    // Brackets keep an IPv6 address apart from its port, as in [::1]:53122.
    const QString host = address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
    m_tell(QStringLiteral("client %1:%2 accepted").arg(ArgumentText::escaped(host), QString::number(port)));
}

void VerboseReport::tunnelUp()
{
    m_tell(QStringLiteral("tunnel to %1 up through %2").arg(m_destination, m_proxyLabel));
}

void VerboseReport::proxyFailed(const QString &message)
{
    m_proxyFailure = message;
}

void VerboseReport::ended(const TunnelEnd &end)
{
    const QString why = reasonText(end.reason, end.message, std::exchange(m_proxyFailure, {}));
    m_tell(QStringLiteral("tunnel ended (%1): %2 to the proxy, %3 to %4")
               .arg(why, byteCount(end.clientToProxy), QString::number(end.proxyToClient), m_clientName));
}
