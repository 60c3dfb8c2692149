#include "BasicAuth.h"

QByteArray BasicAuth::authorization(const ProxyCredentials &credentials)
{
    QByteArray pair = credentials.user() + ':' + credentials.password();
    const QByteArray value = "Basic " + pair.toBase64();
    ProxyCredentials::wipeBytes(pair);
    return value;
}
