#include "NumberedLogReader.h"

#include <QByteArrayView>

namespace {

constexpr QByteArrayView LineEnd("\r\n");

// The decimal number at from up to the character stop; false if there is none.
bool readNumber(QByteArrayView text, qsizetype &at, char stop, qint64 &value)
{
    const qsizetype end = text.indexOf(stop, at);
    if (end <= at || end - at > 19)
        return false;
    // Digits only, no sign, blank or leading zero.
    value = 0;
    for (qsizetype i = at; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (text[at] == '0' && end - at > 1)
        return false;
    at = end + 1;
    return true;
}

} // namespace

QList<QByteArray> NumberedLogReader::Tunnel::story() const
{
    QList<QByteArray> story;
    for (const QByteArray &entry : entries) {
        if ((entry == "client" || entry == "server") && !story.isEmpty() && story.last() == entry)
            continue;
        story.append(entry);
    }
    return story;
}

NumberedLogReader::NumberedLogReader(const QByteArray &file)
{
    read(file);
}

void NumberedLogReader::read(const QByteArray &file)
{
    const QByteArrayView text(file);
    qsizetype at = 0;
    const auto fail = [&](const QString &why) { m_error = QStringLiteral("at offset %1: %2").arg(at).arg(why); };
    while (at < text.size()) {
        const qsizetype entryStart = at;
        qint64 number = 0;
        if (text[at] != '[' || !readNumber(text, ++at, ']', number) || number < 1 || number > 0x7fffffff) {
            at = entryStart;
            return fail(QStringLiteral("no tunnel number in brackets"));
        }
        if (!text.sliced(at).startsWith(" "))
            return fail(QStringLiteral("no blank after the tunnel number"));
        ++at;
        Tunnel &tunnel = m_tunnels[qint32(number)];
        const QByteArrayView rest = text.sliced(at);
        const auto lineRest = [&](QByteArrayView ending) -> bool {
            const qsizetype end = text.indexOf(LineEnd, at);
            if (end < 0 || !text.sliced(at, end + 2 - at).endsWith(ending))
                return false;
            at = end + 2;
            return true;
        };
        if (rest.startsWith("Connection request from ")) {
            const qsizetype idAt = text.indexOf("<> ID: ", at);
            const qsizetype end = text.indexOf(LineEnd, at);
            qsizetype digits = idAt + 7;
            qint64 id = 0;
            if (idAt < 0 || end < 0 || idAt > end || !readNumber(text, digits, '\r', id) || digits != end + 1)
                return fail(QStringLiteral("a connection entry without its ID"));
            tunnel.id = id;
            tunnel.entries.append("accepted");
            at = end + 2;
        } else if (rest.startsWith("**** DEBUG STARTED ") || rest.startsWith("**** DEBUG STOPPED ")) {
            const bool started = rest.startsWith("**** DEBUG STARTED ");
            if (!lineRest(" ****\r\n"))
                return fail(QStringLiteral("a stamp entry without its end"));
            tunnel.entries.append(started ? "started" : "stopped");
        } else if (rest.startsWith("CLIENT> ") || rest.startsWith("SERVER> ")) {
            const bool client = rest.startsWith("CLIENT> ");
            at += 8;
            qint64 length = 0;
            if (!readNumber(text, at, '\r', length) || !text.sliced(at).startsWith("\n"))
                return fail(QStringLiteral("a chunk entry without its length"));
            ++at;
            if (text.size() - at < length + 2 || text.sliced(at + length, 2) != LineEnd)
                return fail(QStringLiteral("a chunk of %1 bytes not followed by a line end").arg(length));
            (client ? tunnel.fromClient : tunnel.fromServer).append(text.sliced(at, length));
            tunnel.entries.append(client ? "client" : "server");
            at += length + 2;
        } else {
            return fail(QStringLiteral("an entry of no known kind"));
        }
    }
}
