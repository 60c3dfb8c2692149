#include "CredentialRequest.h"

QString CredentialRequest::proxyAuthority() const
{
    const bool literal6 = proxyHost.contains(QLatin1Char(':')) && !proxyHost.startsWith(QLatin1Char('['));
    const QString host = literal6 ? QLatin1Char('[') + proxyHost + QLatin1Char(']') : proxyHost;
    return host + QLatin1Char(':') + QString::number(proxyPort);
}
