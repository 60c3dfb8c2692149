#include "EntryHead.h"

#include <charconv>

EntryHead &EntryHead::appendNumber(qint64 value)
{
    // std::to_chars: no locale, no allocation (QByteArray::number would make one).
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return append(QByteArrayView(digits.data(), end - digits.data()));
}
