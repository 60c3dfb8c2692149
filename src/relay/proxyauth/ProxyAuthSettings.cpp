#include "ProxyAuthSettings.h"

#include <QStringList>

std::optional<int> ProxyAuthSettings::parseSchemes(const QString &list, QString *why)
{
    if (list.trimmed().compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return 0;
    int schemes = 0;
    const QStringList names = list.split(QLatin1Char(','));
    for (const QString &raw : names) {
        const QString name = raw.trimmed().toLower();
        if (name == QLatin1String("negotiate"))
            schemes |= Negotiate;
        else if (name == QLatin1String("digest"))
            schemes |= Digest;
        else if (name == QLatin1String("basic"))
            schemes |= Basic;
        else {
            *why = QStringLiteral("\"%1\" is not one of negotiate, digest, basic (or none alone)").arg(raw.trimmed());
            return std::nullopt;
        }
    }
    return schemes;
}
