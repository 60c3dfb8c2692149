#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Test data whose every byte matters: a relay that drops, reorders or
// re-encodes a byte changes the content, not just the length.
namespace Payload {

// The bytes 0 to 255, once each, in order.
QByteArray allByteValues();

// n bytes from a fixed generator: the same seed gives the same bytes on every run.
QByteArray pseudoRandom(qsizetype n, quint32 seed = 1);

// Where a and b first differ (the shorter length if one is a prefix of the other),
// or -1 if they are equal: a byte position says more than "not equal" in a failure.
qsizetype firstDifference(const QByteArray &a, const QByteArray &b);

// The whole content of the file at path, or nothing if it cannot be read
// (not there yet, say: a test waits for it with QTRY_*).
QByteArray fileContent(const QString &path);

// Writes content as the whole file at path; false if it cannot.
bool writeFile(const QString &path, const QByteArray &content);

} // namespace Payload
