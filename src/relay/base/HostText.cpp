#include "HostText.h"

#include <QAbstractSocket>
#include <QHostAddress>

QString unbracketedHost(const QString &text)
{
    const QString t = text.trimmed();
    if (t.size() < 3 || !t.startsWith(QLatin1Char('[')) || !t.endsWith(QLatin1Char(']')))
        return text;
    const QString inside = t.sliced(1, t.size() - 2);
    if (QHostAddress(inside).protocol() != QAbstractSocket::IPv6Protocol)
        return text;
    return inside;
}
