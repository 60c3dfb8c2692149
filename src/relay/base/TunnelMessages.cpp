#include "TunnelMessages.h"

#include <QUrl>

namespace TunnelMessages {

QByteArray greetingText()
{
    return QByteArrayLiteral("|Qu/1.5| Welcome to Quorvel 1.5 beta!\r\n"
                             "|Qu/1.5| You will now be redirected...\r\n");
}

// A host name beyond ASCII goes out in its ASCII (IDNA) form, as browsers and
// curl send it: "例え.jp" as "xn--r8jz45g.jp". An ASCII text stays exactly as
// typed, and one that is no valid name goes out as Latin-1 like any other text.
QByteArray hostText(const QString &host)
{
    for (const QChar c : host) {
        if (c.unicode() > 0x7f) {
            const QByteArray ace = QUrl::toAce(host);
            return ace.isEmpty() ? host.toLatin1() : ace;
        }
    }
    return host.toLatin1();
}

QByteArray connectAuthority(const QString &destHost, const QString &destPort)
{
    const QByteArray authority = hostText(destHost) + ':' + destPort.toLatin1();
    // A line break would end the request line early and let the rest of the
    // text pass for header lines or a second request: no request at all then.
    if (authority.contains('\r') || authority.contains('\n'))
        return {};
    return authority;
}

QByteArray connectRequestText(const QString &destHost, const QString &destPort)
{
    const QByteArray authority = connectAuthority(destHost, destPort);
    if (authority.isEmpty())
        return {};
    return "CONNECT " + authority + " HTTP/1.0\r\n\r\n";
}

QByteArray errorReportText(qint16 number, const QString &description)
{
    return "Qu/1.5 Error " + QByteArray::number(number) + '/' + description.toLatin1() + "\r\n";
}

} // namespace TunnelMessages
