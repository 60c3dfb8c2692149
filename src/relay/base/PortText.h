#pragma once

#include <QString>
#include <optional>

// Reads a port typed by the user: a whole decimal number from 1 to 65535 in
// ASCII digits, blanks around it allowed ("080" is 80). Signs, exponents, hex,
// other scripts' digits and anything out of range give nothing.
std::optional<quint16> parsePortText(const QString &text);
