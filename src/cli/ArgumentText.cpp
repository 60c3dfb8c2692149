/*
 * Walks the text code point by code point: printable ones pass through, the rest become backslash
 * escapes as wide as their value needs.
 */
#include "ArgumentText.h"

namespace ArgumentText {

namespace {

// Pads with zeros to at least `digits` lower-case hex digits: 'x', 0x1b and 2 give "\x1b".
QString hexEscape(char prefix, char32_t value, int digits)
{
    return QStringLiteral("\\") + QLatin1Char(prefix)
           + QStringLiteral("%1").arg(quint32(value), digits, 16, QLatin1Char('0'));
}

} // namespace

QString escaped(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // Whole code points, so that a character beyond the BMP is one escape;
        // a lone surrogate half is shown as the half it is.
        char32_t c = unit.unicode();
        // The ++i consumes the low half as well: D83D DE00 becomes the single value 0x1F600.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(unit, text.at(++i));
        else if (unit.isSurrogate()) {
            shown += hexEscape('u', c, 4);
            continue;
        }
        // Each `continue` here resumes the for loop, so these four never reach the hex escapes
        // below, which would otherwise show a tab as "\x09".
        switch (c) {
        case U'\\': shown += QLatin1String("\\\\"); continue;
        case U'\r': shown += QLatin1String("\\r"); continue;
        case U'\n': shown += QLatin1String("\\n"); continue;
        case U'\t': shown += QLatin1String("\\t"); continue;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            shown += hexEscape('x', c, 2);
        else if (!QChar::isPrint(c))
            shown += c > 0xffff ? hexEscape('U', c, 8) : hexEscape('u', c, 4);
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + escaped(text) + QLatin1Char('"');
}

} // namespace ArgumentText
