#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Bytes from a peer (a proxy's status line, a realm it named) quoted in a
// message for the user: a peer must not be able to move the cursor, clear the
// screen or forge a line of its own through what it sends.
class PrintableText {
public:
    PrintableText() = delete;

    // Longest quote, before "..." says that the rest was cut.
    static constexpr qsizetype MaxQuoted = 200;

    // Printable ASCII stays; any other byte, and the backslash, becomes \xNN.
    // A text longer than MaxQuoted ends in "..." after the first MaxQuoted
    // (an escape begun there is kept whole).
    static QByteArray of(QByteArrayView bytes);
};
