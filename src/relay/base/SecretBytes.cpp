#include "SecretBytes.h"

void SecretBytes::wipe(QByteArray &bytes)
{
    // A shared buffer is someone else's too: writing would copy it first.
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        bytes.clear();
        return;
    }
    if (!bytes.isEmpty()) {
        volatile char *p = bytes.data();
        for (qsizetype i = 0; i < bytes.size(); ++i)
            p[i] = 0;
    }
    bytes.clear();
}

QByteArray SecretBytes::joined(std::span<const QByteArrayView> parts)
{
    qsizetype size = 0;
    for (const QByteArrayView part : parts)
        size += part.size();
    QByteArray bytes;
    bytes.reserve(size);
    for (const QByteArrayView part : parts)
        bytes.append(part);
    return bytes;
}
