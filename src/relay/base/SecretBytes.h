#pragma once

#include <QByteArray>

// Bytes that carried a secret (a password, a request with credentials in it)
// are overwritten before they are let go, so a later read of freed memory
// finds zeros. Every layer that holds such bytes uses this one routine.
class SecretBytes {
public:
    SecretBytes() = delete;

    // Overwrites the bytes of a QByteArray that holds the only reference to
    // them, then empties it.
    static void wipe(QByteArray &bytes);
};
