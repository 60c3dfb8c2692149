/*
 * Splits a traffic log into entries by their prefixes alone, since a chunk may itself contain line
 * ends. Parsing stops at the first malformed place, and the entries read before it stay in the
 * result beside the problem text.
 */
#include "LogEntries.h"

#include <array>
#include <utility>

namespace {

const std::array<std::pair<QByteArray, LogEntry::Kind>, 5> Prefixes{{
    {QByteArrayLiteral("Connection request from "), LogEntry::Kind::Connection},
    {QByteArrayLiteral("**** DEBUG STARTED "), LogEntry::Kind::Started},
    {QByteArrayLiteral("CLIENT> "), LogEntry::Kind::Client},
    {QByteArrayLiteral("SERVER> "), LogEntry::Kind::Server},
    {QByteArrayLiteral("**** DEBUG STOPPED "), LogEntry::Kind::Stopped},
}};

} // namespace

LogEntries LogEntries::parse(const QByteArray &file)
{
    LogEntries result;
    qsizetype pos = 0;
    while (pos < file.size()) {
        const auto *prefix = std::find_if(Prefixes.begin(), Prefixes.end(),
                                          [&](const auto &p) { return file.mid(pos).startsWith(p.first); });
        if (prefix == Prefixes.end()) {
            result.problem = "no entry prefix at byte " + QByteArray::number(pos) + ": " + file.mid(pos, 40).toPercentEncoding();
            return result;
        }
        // With "CLIENT> hi\r\nSERVER> ok\r\n" the first body starts at 8 and ends at 10, and the
        // next entry starts at 12.
        const qsizetype body = pos + prefix->first.size();
        qsizetype end = -1;
        // Any kind may follow any other, so every prefix is searched for and the nearest match
        // ends the entry; taking the first one found could swallow entries in between.
        for (const auto &next : Prefixes) {
            const qsizetype at = file.indexOf("\r\n" + next.first, body);
            if (at >= 0 && (end < 0 || at < end))
                end = at;
        }
        if (end < 0) {
            // No further prefix follows, so this entry must run to the file's closing CR LF. An
            // empty chunk is accepted: its end equals its body.
            if (!file.endsWith("\r\n") || file.size() - 2 < body) {
                result.problem = "last entry does not end with CR LF at byte " + QByteArray::number(pos);
                return result;
            }
            end = file.size() - 2;
        }
        result.entries.append({prefix->second, file.mid(body, end - body)});
        pos = end + 2;
    }
    return result;
}

int LogEntries::count(LogEntry::Kind kind) const
{
    return int(std::count_if(entries.begin(), entries.end(), [kind](const LogEntry &e) { return e.kind == kind; }));
}

QByteArray LogEntries::joined(LogEntry::Kind kind) const
{
    QByteArray all;
    for (const LogEntry &e : entries) {
        if (e.kind == kind)
            all += e.text;
    }
    return all;
}
