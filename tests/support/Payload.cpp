/*
 * Makes repeatable byte sequences, finds where two of them part, and reads or writes whole files.
 */
#include "Payload.h"

#include <QFile>

namespace Payload {

QByteArray allByteValues()
{
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// A zero seed is replaced, because shifts and xors of zero stay zero and every byte would be the
// same.
QByteArray pseudoRandom(qsizetype n, quint32 seed)
{
    // xorshift32: cheap, deterministic and free of long runs of one value.
    quint32 state = seed ? seed : 0x9e3779b9u;
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// "abc" and "abd" give 2, "ab" and "abcd" also give 2, and two empty arrays give -1.
qsizetype firstDifference(const QByteArray &a, const QByteArray &b)
{
    const qsizetype common = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return i;
    }
    return a.size() == b.size() ? -1 : common;
}

QByteArray fileContent(const QString &path)
{
    QFile f(path);
    // An empty file and an unreadable one look the same to the caller.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace Payload
