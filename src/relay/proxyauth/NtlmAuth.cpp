/*
 * Builds and reads the three NTLM messages as byte strings, with integers in little-endian order
 * and names in UTF-16LE. A challenge goes through parseChallenge, which checks its bounds and
 * extracts the flags, server challenge and target information. authenticateMessage then splits the
 * user name, derives a key from the password, has v2Response compute the proofs and lays the
 * results out behind a fixed header. The functions keep no state between calls, so the caller
 * carries the parsed challenge from one step to the next.
 */
#include "NtlmAuth.h"

#include "SecretBytes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <QtEndian>

namespace {

const QByteArray Signature("NTLMSSP\0", 8);
constexpr quint32 ChallengeType = 2;
constexpr quint32 AuthenticateType = 3;
constexpr quint16 AvEol = 0;
constexpr quint16 AvTimestamp = 7;
// With the version field, which acceptors read whatever the flags say.
constexpr qsizetype NegotiateHeader = 40;
// No product version is claimed; only the NTLM revision (15, the current one).
const QByteArray VersionField("\0\0\0\0\0\0\0\x0f", 8);
// Signature 8, type 4, target name field 8, flags 4, server challenge 8, reserved 8 and target
// information field 8 make 48 bytes.
constexpr qsizetype ChallengeHeader = 48;
// The fields, the flags and the version; no MIC (none is announced in the
// AV pairs, so none is expected).
constexpr qsizetype AuthenticateHeader = 72;
// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr qint64 FileTimeEpochOffset = 11644473600LL;

void putLe16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void putLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

quint16 le16(const QByteArray &in, qsizetype at)
{
    return qFromLittleEndian<quint16>(in.constData() + at);
}

quint32 le32(const QByteArray &in, qsizetype at)
{
    return qFromLittleEndian<quint32>(in.constData() + at);
}

QByteArray utf16le(const QByteArray &utf8)
{
    const QString text = QString::fromUtf8(utf8);
    QByteArray out;
    out.reserve(text.size() * 2);
    // Each QChar is one UTF-16 code unit, so a character beyond the basic plane goes out as its
    // two surrogates, four bytes in all.
    for (QChar c : text)
        putLe16(out, c.unicode());
    return out;
}

QByteArray hmacMd5(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Md5);
}

// A field of (length, allocated length, offset) pointing into the message.
bool field(const QByteArray &message, qsizetype at, QByteArray *out)
{
    // The caller makes sure that the eight bytes at this position exist; only what they point to
    // is checked here.
    const quint16 length = le16(message, at);
    const quint32 offset = le32(message, at + 4);
    // An empty field is accepted whatever its offset says, since nothing is read through it.
    if (length == 0) {
        out->clear();
        return true;
    }
    // The offset is tested first so that the subtraction cannot go below zero. In a message of 100
    // bytes, offset 90 with length 20 fails because only 10 bytes are left.
    if (offset > quint32(message.size()) || length > message.size() - qsizetype(offset))
        return false;
    *out = message.mid(offset, length);
    return true;
}

// The time stamp among the AV pairs, if there is one and the list is sound.
bool readTargetInfo(const QByteArray &info, QByteArray *timestamp)
{
    qsizetype at = 0;
    // Each pair is a two-byte id, a two-byte length and the value. Running out of bytes before the
    // end marker makes the list malformed.
    while (at + 4 <= info.size()) {
        const quint16 id = le16(info, at);
        const quint16 length = le16(info, at + 2);
        at += 4;
        if (length > info.size() - at)
            return false;
        if (id == AvEol)
            return true;
        // A time stamp of another length is passed over like an unknown pair, and the caller then
        // sees none.
        if (id == AvTimestamp && length == 8)
            *timestamp = info.mid(at, 8);
        at += length;
    }
    return false;
}

QByteArray nowAsFileTime()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // Milliseconds are moved to the 1601 epoch, then turned into ticks of 100 ns, 10000 to the
    // millisecond. For 1970-01-01 this gives 116444736000000000.
    const quint64 ticks = quint64(ms + FileTimeEpochOffset * 1000) * 10000;
    QByteArray out(8, '\0');
    qToLittleEndian(ticks, out.data());
    return out;
}

} // namespace

NtlmAuth::Identity NtlmAuth::splitUser(const QByteArray &name)
{
    const qsizetype backslash = name.indexOf('\\');
    // The backslash is looked for first, so "CORP\ann@lab" is user "ann@lab" in domain "CORP". A
    // backslash at the very start does not split the name.
    if (backslash > 0)
        return {name.mid(backslash + 1), name.left(backslash)};
    // The last @ splits, so "a@b@c" is user "a@b" in domain "c". Both sides must have text: "ann@"
    // stays a plain user name.
    const qsizetype at = name.lastIndexOf('@');
    if (at > 0 && at + 1 < name.size())
        return {name.left(at), name.mid(at + 1)};
    return {name, {}};
}

QByteArray NtlmAuth::negotiateMessage()
{
    QByteArray m = Signature;
    // Signature 8, type 4, flags 4, two empty fields of 8 and the version 8 add up to the 40 bytes
    // of NegotiateHeader.
    putLe32(m, 1);
    putLe32(m, ClientFlags);
    // No domain and no workstation offered: both fields empty, pointing at
    // the message's end (where a payload would begin), as acceptors expect.
    for (int field = 0; field < 2; ++field) {
        putLe32(m, 0);
        putLe32(m, NegotiateHeader);
    }
    m += VersionField;
    return m;
}

std::optional<NtlmAuth::Challenge> NtlmAuth::parseChallenge(const QByteArray &message, QString *why)
{
    if (message.size() > MaxChallenge) {
        *why = QStringLiteral("the NTLM challenge is longer than %1 bytes").arg(MaxChallenge);
        return std::nullopt;
    }
    // The 32 bytes reach just past the server challenge (24 to 31), so the fixed reads below stay
    // inside the message.
    if (message.size() < 32 || !message.startsWith(Signature) || le32(message, 8) != ChallengeType) {
        *why = QStringLiteral("the NTLM challenge is not an NTLM challenge message");
        return std::nullopt;
    }
    Challenge c;
    c.flags = le32(message, 20);
    c.serverChallenge = message.mid(24, 8);
    // The target information field lies at 40 to 47, so a shorter message is not read there and is
    // turned down below as having none.
    if (message.size() >= ChallengeHeader && (c.flags & NegotiateTargetInfo)) {
        if (!field(message, 40, &c.targetInfo) || !readTargetInfo(c.targetInfo, &c.timestamp)) {
            *why = QStringLiteral("the NTLM challenge's target information points outside it or is malformed");
            return std::nullopt;
        }
    }
    if (c.targetInfo.isEmpty()) {
        // NTLMv2 needs the target information; without it only NTLMv1 is left.
        *why = QStringLiteral("the NTLM challenge has no target information, so only NTLMv1 could answer it,"
                              " which quorvel-relay never sends");
        return std::nullopt;
    }
    if (!(c.flags & NegotiateUnicode)) {
        *why = QStringLiteral("the NTLM challenge does not allow Unicode names");
        return std::nullopt;
    }
    return c;
}

QByteArray NtlmAuth::ntowfV2(const QByteArray &password, const QByteArray &user, const QByteArray &domain)
{
    QByteArray unicodePassword = utf16le(password);
    QByteArray ntHash = QCryptographicHash::hash(unicodePassword, QCryptographicHash::Md4);
    SecretBytes::wipe(unicodePassword);
    // Only the user name is upper-cased; the domain keeps its case, so "CORP" and "corp" give
    // different keys.
    const QByteArray key = hmacMd5(ntHash, utf16le(QString::fromUtf8(user).toUpper().toUtf8()) + utf16le(domain));
    SecretBytes::wipe(ntHash);
    return key;
}

NtlmAuth::Response NtlmAuth::v2Response(const QByteArray &responseKey, const Challenge &challenge,
                                         const QByteArray &clientChallenge, const QByteArray &time)
{
    // The NTLMv2 client challenge ("temp"): version 1.1, six zeros, the
    // time, the client's challenge, four zeros, the server's AV pairs, four zeros.
    QByteArray blob("\x01\x01\0\0\0\0\0\0", 8);
    // With both inputs 8 bytes long, the time starts at 8, the client challenge at 16 and the AV
    // pairs at 28. Another length would shift all that follows.
    blob += time + clientChallenge + QByteArray(4, '\0') + challenge.targetInfo + QByteArray(4, '\0');
    Response r;
    // The proof also covers the server challenge, which ties the answer to this connection's
    // challenge. It is not repeated in the blob, as the server knows it.
    const QByteArray proof = hmacMd5(responseKey, challenge.serverChallenge + blob);
    r.nt = proof + blob;
    r.sessionBaseKey = hmacMd5(responseKey, proof);
    // With the server's time stamp the LMv2 response is left out (all zeros).
    if (challenge.timestamp.isEmpty())
        r.lm = hmacMd5(responseKey, challenge.serverChallenge + clientChallenge) + clientChallenge;
    else
        r.lm = QByteArray(24, '\0');
    return r;
}

QByteArray NtlmAuth::authenticateMessage(const Challenge &challenge, const ProxyCredentials &credentials,
                                         QByteArray clientChallenge, QByteArray time)
{
    if (clientChallenge.isEmpty()) {
        clientChallenge.resize(8);
        QRandomGenerator::system()->generate(clientChallenge.begin(), clientChallenge.end());
    }
    if (time.isEmpty())
        time = challenge.timestamp.isEmpty() ? nowAsFileTime() : challenge.timestamp;
    const Identity id = splitUser(credentials.user());
    QByteArray key = ntowfV2(credentials.password(), id.user, id.domain);
    Response r = v2Response(key, challenge, clientChallenge, time);
    // The key stands in for the password in NTLMv2, so it is wiped as soon as the responses exist.
    SecretBytes::wipe(key);
    SecretBytes::wipe(r.sessionBaseKey);

    const QByteArray domain = utf16le(id.domain);
    const QByteArray user = utf16le(id.user);
    // The order is fixed by the message format: LM, NT, domain, user, workstation, session key.
    // The last two are sent empty.
    const QList<QByteArray> payloads{r.lm, r.nt, domain, user, QByteArray(), QByteArray()};
    QByteArray m = Signature;
    putLe32(m, AuthenticateType);
    quint32 offset = AuthenticateHeader;
    QByteArray payload;
    // Headers and payload grow in step. The LM response is 24 bytes, so it lies at offset 72 and
    // the NT response at 96.
    for (const QByteArray &p : payloads) {
        putLe16(m, quint16(p.size()));
        putLe16(m, quint16(p.size()));
        putLe32(m, offset);
        offset += quint32(p.size());
        payload += p;
    }
    // Only flags the proxy also set are kept, with Unicode and NTLM forced on. Target information
    // is echoed separately because ClientFlags does not contain it.
    putLe32(m, (challenge.flags & ClientFlags) | NegotiateUnicode | NegotiateNtlm
                   | (challenge.flags & NegotiateTargetInfo));
    m += VersionField;
    m += payload;
    return m;
}
