#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <span>

// Bytes that carried a secret (a password, a request with credentials in it)
// are overwritten before they are let go, so a later read of freed memory
// finds zeros. Every layer that holds such bytes uses this one routine.
class SecretBytes {
public:
    SecretBytes() = delete;

    // Overwrites the bytes of a QByteArray that holds the only reference to
    // them, then empties it.
    static void wipe(QByteArray &bytes);
    // The parts one after another in one buffer allocated at its final size,
    // so that no intermediate copy of a secret part is freed unwiped.
    static QByteArray joined(std::span<const QByteArrayView> parts);
};
