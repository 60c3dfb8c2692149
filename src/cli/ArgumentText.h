#pragma once

#include <QString>

// An argument as the command's messages show it, between double quotes. What
// a terminal would act on or hide instead of printing (control characters,
// escape sequences, invisible characters) is shown as an escape: "\x1b[2J",
// "\r\n", "\u200b"; a backslash is doubled so that no escape is ambiguous.
// Printable text of any script is shown as it is.
namespace ArgumentText {

QString escaped(const QString &text);
// escaped(text) between double quotes.
QString quoted(const QString &text);

} // namespace ArgumentText
