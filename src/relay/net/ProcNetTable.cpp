#include "ProcNetTable.h"

#include <QFile>

#include <array>
#include <cstring>

namespace {

using End = ClientTuple::End;

// What /proc/net calls TCP_TIME_WAIT: a closed end that the kernel keeps
// without its owner.
constexpr unsigned TimeWaitState = 6;
// Readings of the table before a client is taken as not there.
constexpr int ProcNetPasses = 3;

// One line of /proc/net/tcp: "sl local rem st queues tr retrnsmt uid ...",
// addresses as hex words of the kernel's stored value, ports in hex.
struct ProcEntry {
    End local;
    End remote;
    unsigned state = 0;
    uid_t uid = 0;
};

bool parseHexAddress(QByteArrayView text, int family, End *end)
{
    const qsizetype colon = text.indexOf(':');
    const int words = family == AF_INET ? 1 : 4;
    if (colon != words * 8)
        return false;
    for (int i = 0; i < words; ++i) {
        bool ok = false;
        // The kernel prints each 32-bit word of the address as a number in
        // host order; writing it back as a number restores the stored bytes.
        const quint32 word = text.sliced(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(end->address.data() + i * 4, &word, 4);
    }
    bool ok = false;
    const uint port = text.sliced(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xffff)
        return false;
    end->port = static_cast<quint16>(port);
    return true;
}

std::optional<ProcEntry> parseProcLine(QByteArrayView line, int family)
{
    // Fields split at runs of spaces.
    std::array<QByteArrayView, 8> fields;
    size_t count = 0;
    qsizetype i = 0;
    while (count < fields.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
            ++i;
        fields[count++] = line.sliced(start, i - start);
    }
    if (count < fields.size())
        return std::nullopt;
    ProcEntry e;
    bool stateOk = false;
    bool uidOk = false;
    e.state = fields[3].toUInt(&stateOk, 16);
    e.uid = fields[7].toUInt(&uidOk, 10);
    if (!stateOk || !uidOk || !parseHexAddress(fields[1], family, &e.local)
        || !parseHexAddress(fields[2], family, &e.remote))
        return std::nullopt;
    return e;
}

// Looks for the client's end in one file: its local end is the client's
// address, its remote end the server's.
std::optional<ProcEntry> findInFile(const QString &path, int family, const ClientTuple &t, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString());
        return std::nullopt;
    }
    file.readLine(); // the column names
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const std::optional<ProcEntry> e = parseProcLine(line, family);
        if (e && ClientTuple::sameEnd(e->local, t.client, family) && ClientTuple::sameEnd(e->remote, t.server, family))
            return e;
    }
    *why = QStringLiteral("%1 has no entry for the client's end").arg(path);
    return std::nullopt;
}

} // namespace

ClientOwner::Answer ProcNetTable::find(const ClientTuple &t, const QString &directory)
{
    const QString path = directory + (t.family == AF_INET ? QStringLiteral("/tcp") : QStringLiteral("/tcp6"));
    // The kernel writes the table a page at a time and carries on from a
    // position in its hash table at the next read: sockets that come and go
    // meanwhile can make it skip a line. A miss is read again, a few times.
    QString why;
    std::optional<ProcEntry> e;
    for (int pass = 0; pass < ProcNetPasses && !e; ++pass)
        e = findInFile(path, t.family, t, &why);
    ClientOwner::Answer a;
    if (!e) {
        a.reason = why;
    } else if (e->state == TimeWaitState) {
        a.reason = QStringLiteral("the client's end %1 is already closed").arg(ClientTuple::endText(t.family, t.client));
    } else {
        a.uid = e->uid;
        a.source = ClientOwner::Source::ProcNet;
    }
    return a;
}
