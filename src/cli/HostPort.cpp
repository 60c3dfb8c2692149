#include "HostPort.h"

#include "ArgumentText.h"
#include "PortText.h"
#include "TunnelMessages.h"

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

// The request's own conversion, so that the command asks for the same host
// as the window given the same text; one that has no ASCII form stays as it
// is and is refused as a name.
QString asciiHost(const QString &host)
{
    const QByteArray text = TunnelMessages::hostText(host);
    return text == host.toLatin1() ? host : QString::fromLatin1(text);
}

} // namespace

QString HostPort::authorityHost() const
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

std::optional<quint16> HostPort::parsePort(const QString &text, QString *why)
{
    // Digits only once trimmed: the text goes into the CONNECT request as the port.
    const auto number = parsePortText(text);
    if (!number)
        *why = ArgumentText::quoted(text) + QStringLiteral(" is not a port from 1 to 65535");
    return number;
}

std::optional<HostPort> HostPort::parse(const QString &argument, QString *why)
{
    const QString text = argument.trimmed();
    QString host;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QLatin1String(":")) {
            *why = ArgumentText::quoted(text) + QStringLiteral(" is not [IPv6 address]:PORT");
            return std::nullopt;
        }
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
        if (!isIpv6Literal(host)) {
            *why = ArgumentText::quoted(host) + QStringLiteral(" is not an IPv6 address");
            return std::nullopt;
        }
    } else {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            *why = ArgumentText::quoted(text) + QStringLiteral(" has no port (HOST:PORT)");
            return std::nullopt;
        }
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':')) ? !isIpv6Literal(host) : !isHostName(host = asciiHost(host))) {
            *why = ArgumentText::quoted(text.left(colon)) + QStringLiteral(" is not a host name or address");
            return std::nullopt;
        }
    }
    // Blanks are allowed around the argument, not inside it.
    const auto number = port.trimmed() == port ? parsePortText(port) : std::nullopt;
    if (!number) {
        *why = ArgumentText::quoted(port) + QStringLiteral(" is not a port from 1 to 65535");
        return std::nullopt;
    }
    return HostPort{host, *number};
}
