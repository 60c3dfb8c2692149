#include "PrintableText.h"

QByteArray PrintableText::of(QByteArrayView bytes)
{
    QByteArray out;
    for (char c : bytes) {
        // Cut only when something is left to cut: a text of exactly
        // MaxQuoted bytes is quoted whole.
        if (out.size() >= MaxQuoted) {
            out += "...";
            break;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return out;
}
