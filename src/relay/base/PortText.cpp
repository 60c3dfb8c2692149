#include "PortText.h"

std::optional<quint16> parsePortText(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 16)
        return std::nullopt;
    unsigned value = 0;
    for (QChar c : t) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<quint16>(value);
}
