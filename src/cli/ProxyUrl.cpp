#include "ProxyUrl.h"

#include "PortText.h"

#include <QHostAddress>

#include <array>

std::optional<ProxyUrl> ProxyUrl::fromEnvironment(const QProcessEnvironment &environment, QString *why)
{
    why->clear();
    static const std::array<const char *, 4> Names{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char *name : Names) {
        const QString value = environment.value(QLatin1String(name));
        if (value.trimmed().isEmpty())
            continue;
        QString problem;
        auto url = parse(value.trimmed(), &problem);
        if (!url) {
            *why = QStringLiteral("%1: %2").arg(QLatin1String(name), problem);
            return std::nullopt;
        }
        url->variable = QLatin1String(name);
        return url;
    }
    return std::nullopt;
}

std::optional<ProxyUrl> ProxyUrl::parse(const QString &text, QString *why)
{
    QString rest = text;
    const qsizetype schemeEnd = rest.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        if (rest.left(schemeEnd).compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
            *why = QStringLiteral("only an http:// proxy is supported, not %1://").arg(rest.left(qMin<qsizetype>(schemeEnd, 16)));
            return std::nullopt;
        }
        rest = rest.mid(schemeEnd + 3);
    }
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#'))) {
        *why = QStringLiteral("a proxy URL has no path: http://[user:password@]host[:port]");
        return std::nullopt;
    }
    ProxyUrl url;
    // The last @ ends the user part, so that an unencoded @ in a password still works.
    const qsizetype at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        QByteArray userInfo = rest.left(at).toUtf8();
        const qsizetype colon = userInfo.indexOf(':');
        url.credentials = ProxyCredentials(QByteArray::fromPercentEncoding(userInfo.left(colon < 0 ? userInfo.size() : colon)),
                                           colon < 0 ? QByteArray() : QByteArray::fromPercentEncoding(userInfo.mid(colon + 1)));
        ProxyCredentials::wipeBytes(userInfo);
        rest = rest.mid(at + 1);
        if (url.credentials.user().isEmpty()) {
            *why = QStringLiteral("the URL names no user before the @");
            return std::nullopt;
        }
    }
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *why = QStringLiteral("an IPv6 address in the URL lacks its closing bracket");
            return std::nullopt;
        }
        url.host = rest.mid(1, close - 1);
        if (QHostAddress(url.host).protocol() != QAbstractSocket::IPv6Protocol) {
            *why = QStringLiteral("what stands in brackets in the URL is not an IPv6 address");
            return std::nullopt;
        }
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':'))) {
            *why = QStringLiteral("text after the IPv6 address that is not :port");
            return std::nullopt;
        }
        portText = after.mid(1);
        if (after.isEmpty())
            portText.clear();
        else if (portText.isEmpty())
            portText = QStringLiteral("-");
    } else {
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        url.host = colon < 0 ? rest : rest.left(colon);
        if (colon >= 0)
            portText = rest.mid(colon + 1).isEmpty() ? QStringLiteral("-") : rest.mid(colon + 1);
        if (url.host.contains(QLatin1Char('%')))
            url.host = QString::fromUtf8(QByteArray::fromPercentEncoding(url.host.toUtf8()));
    }
    if (url.host.isEmpty() || url.host.contains(QLatin1Char(' '))) {
        *why = QStringLiteral("the URL names no proxy host");
        return std::nullopt;
    }
    if (!portText.isEmpty()) {
        const auto port = portText.trimmed() == portText ? parsePortText(portText) : std::nullopt;
        if (!port) {
            *why = QStringLiteral("the port in the URL is not a number from 1 to 65535");
            return std::nullopt;
        }
        url.port = *port;
    }
    return url;
}
