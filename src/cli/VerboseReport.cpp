/*
 * Turns the signals of a tunnel into lines for the user and hands each to the m_tell callback. The
 * words and the byte counts of an end arrive in different signals, so proxyFailed() and ended()
 * only store their text, and tunnelEnded() joins it with the counts into one line.
 */
#include "VerboseReport.h"

#include "ArgumentText.h"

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

QString VerboseReport::reasonText(TunnelRelay::Reason reason, const QString &message, const QString &proxyFailure)
{
    using Reason = TunnelRelay::Reason;
    const QString words = TunnelRelay::reasonText(reason);
    switch (reason) {
    case Reason::ClientFailed:
        return withMessage(words, message);
    case Reason::ProxyFailed:
        // The end's own message is preferred; the failure told earlier fills in when there is
        // none.
        return withMessage(words, message.isEmpty() ? proxyFailure : message);
    case Reason::ClientClosedAfterProxyFailure:
        // The client kept its connection after the failure and has left now;
        // what ended the tunnel was the proxy.
        return withMessage(TunnelRelay::reasonText(Reason::ProxyFailed), proxyFailure);
    case Reason::GivenUp:
        // Without a message the budget of bytes waiting to be delivered gave
        // it up; with one, a peer that took nothing for too long.
        return message.isEmpty() ? words + QStringLiteral(" by the memory budget") : withMessage(words, message);
    case Reason::ClientClosed:
    case Reason::ProxyClosed:
    case Reason::HalfCloseSilence:
    case Reason::Stopped:
    case Reason::ProgramEnding:
        return words;
    }
    // Reached only by a value that no case names; with every reason listed and no default, a
    // compiler can warn about a new one.
    return withMessage(QStringLiteral("ended"), message);
}

void VerboseReport::watch(const TunnelRelay &relay)
{
    connect(&relay, &TunnelRelay::tunnelUp, this, &VerboseReport::tunnelUp);
    connect(&relay, &TunnelRelay::proxyFailed, this, &VerboseReport::proxyFailed);
    connect(&relay, &TunnelRelay::ended, this, &VerboseReport::ended);
    connect(&relay, &TunnelRelay::tunnelEnded, this, &VerboseReport::tunnelEnded);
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

void VerboseReport::ended(TunnelRelay::Reason, const QString &message)
{
    m_endMessage = message;
}

void VerboseReport::tunnelEnded(TunnelRelay::Reason reason, qint64 clientToProxy, qint64 proxyToClient)
{
    // Taking the texts also empties them for the next tunnel. ended() must have come before this,
    // or its message would be missing here and turn up in the next tunnel's line.
    const QString why = reasonText(reason, std::exchange(m_endMessage, {}), std::exchange(m_proxyFailure, {}));
    // All four values go into one arg() call, so a "%2" inside the reason is printed as it is and
    // not taken for a place to fill.
    m_tell(QStringLiteral("tunnel ended (%1): %2 to the proxy, %3 to %4")
               .arg(why, byteCount(clientToProxy), QString::number(proxyToClient), m_clientName));
}
