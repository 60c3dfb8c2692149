#include "HostPort.h"

#include "PortText.h"

#include <QHostAddress>

namespace {

// Host names go into the CONNECT request line as they are: letters, digits,
// dots, hyphens and underscores only, so that nothing can end the line or
// add a header field.
bool isHostName(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    for (QChar c : host) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                        || c == u'.' || c == u'-' || c == u'_';
        if (!ok)
            return false;
    }
    return true;
}

bool isIpv6Literal(const QString &host)
{
    QHostAddress address;
    return host.contains(QLatin1Char(':')) && address.setAddress(host)
           && address.protocol() == QAbstractSocket::IPv6Protocol && address.scopeId().isEmpty();
}

} // namespace

QString HostPort::authorityHost() const
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

std::optional<HostPort> HostPort::parse(const QString &text, QString *why)
{
    QString host;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QLatin1String(":")) {
            *why = QStringLiteral("\"%1\" is not [IPv6 address]:PORT").arg(text);
            return std::nullopt;
        }
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
        if (!isIpv6Literal(host)) {
            *why = QStringLiteral("\"%1\" is not an IPv6 address").arg(host);
            return std::nullopt;
        }
    } else {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            *why = QStringLiteral("\"%1\" has no port (HOST:PORT)").arg(text);
            return std::nullopt;
        }
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':')) ? !isIpv6Literal(host) : !isHostName(host)) {
            *why = QStringLiteral("\"%1\" is not a host name or address").arg(host);
            return std::nullopt;
        }
    }
    // Digits only: the text goes into the CONNECT request as the port.
    const auto number = port.trimmed() == port ? parsePortText(port) : std::nullopt;
    if (!number) {
        *why = QStringLiteral("\"%1\" is not a port from 1 to 65535").arg(port);
        return std::nullopt;
    }
    return HostPort{host, *number};
}
