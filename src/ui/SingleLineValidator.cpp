#include "SingleLineValidator.h"

#include <algorithm>

namespace {

// Line breaks (CR, LF, U+2028, U+2029) and the other control characters.
bool breaksLine(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

qsizetype firstBreak(const QString &text, qsizetype from = 0)
{
    const auto found = std::find_if(text.cbegin() + from, text.cend(), &breaksLine);
    return found == text.cend() ? -1 : found - text.cbegin();
}

} // namespace

// The field calls this after every change with the cursor at the end of what
// was inserted. A break can only have come with that insertion, so the part of
// it from its first break up to the cursor goes and what followed the cursor
// stays. Text set from code has the cursor at its end and keeps its first line.
QValidator::State SingleLineValidator::validate(QString &input, int &pos) const
{
    const qsizetype first = firstBreak(input);
    if (first < 0)
        return Acceptable;
    if (pos > first) {
        input.remove(first, pos - first);
        pos = int(first);
    }
    if (const qsizetype left = firstBreak(input, first); left >= 0) {
        input.truncate(left);
        pos = std::min(pos, int(left));
    }
    return Acceptable;
}
