#include "AuthScheme.h"

namespace AuthSchemes {

std::optional<AuthScheme> byHeaderName(QByteArrayView name)
{
    for (const AuthSchemeInfo &row : Table) {
        if (name.compare(row.headerName, Qt::CaseInsensitive) == 0)
            return row.scheme;
    }
    return std::nullopt;
}

QString displayName(AuthScheme scheme)
{
    return QString::fromLatin1(info(scheme).headerName);
}

bool isWeaker(AuthScheme scheme, AuthScheme than)
{
    return info(scheme).strength < info(than).strength;
}

} // namespace AuthSchemes
