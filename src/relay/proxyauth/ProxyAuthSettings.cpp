#include "ProxyAuthSettings.h"

#include <QStringList>

std::optional<int> ProxyAuthSettings::parseSchemes(const QString &list, QString *why)
{
    if (list.trimmed().compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return 0;
    int schemes = 0;
    const QStringList names = list.split(QLatin1Char(','));
    for (const QString &raw : names) {
        const QString name = raw.trimmed();
        const AuthSchemeInfo *found = nullptr;
        for (const AuthSchemeInfo &row : AuthSchemes::Table) {
            if (name.compare(row.option, Qt::CaseInsensitive) == 0)
                found = &row;
        }
        if (!found) {
            QStringList known;
            for (const AuthSchemeInfo &row : AuthSchemes::Table)
                known << row.option;
            *why = QStringLiteral("\"%1\" is not one of %2 (or none alone)").arg(name, known.join(QStringLiteral(", ")));
            return std::nullopt;
        }
        schemes |= found->bit;
    }
    return schemes;
}
