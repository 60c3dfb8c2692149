#include "BasicAuth.h"

#include "SecretBytes.h"

QByteArray BasicAuth::authorization(const ProxyCredentials &credentials)
{
    // Each buffer made at its final size and wiped: the Base64 is as good as
    // the password.
    const QByteArray &user = credentials.user();
    const QByteArray &password = credentials.password();
    const QByteArrayView pairParts[] = {user, ":", password};
    QByteArray pair = SecretBytes::joined(pairParts);
    QByteArray encoded = pair.toBase64();
    ProxyCredentials::wipeBytes(pair);
    const QByteArrayView valueParts[] = {"Basic ", encoded};
    QByteArray value = SecretBytes::joined(valueParts);
    ProxyCredentials::wipeBytes(encoded);
    return value;
}
