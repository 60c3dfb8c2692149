#include "SpnegoToken.h"

namespace {

const QByteArray SpnegoOid("\x06\x06\x2b\x06\x01\x05\x05\x02", 8);
// 1.3.6.1.4.1.311.2.2.10, NTLMSSP.
const QByteArray NtlmOid("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 12);
constexpr int NegStateReject = 2;

QByteArray tlv(char tag, const QByteArray &content)
{
    QByteArray out(1, tag);
    const qsizetype n = content.size();
    if (n < 0x80) {
        out += char(n);
    } else if (n <= 0xff) {
        out += char(0x81);
        out += char(n);
    } else {
        out += char(0x82);
        out += char((n >> 8) & 0xff);
        out += char(n & 0xff);
    }
    return out + content;
}

// One DER element at *at: its tag and content; *at moves past it.
bool readTlv(const QByteArray &in, qsizetype *at, quint8 *tag, QByteArray *content)
{
    qsizetype p = *at;
    if (p + 2 > in.size())
        return false;
    *tag = quint8(in.at(p++));
    qsizetype length = quint8(in.at(p++));
    if (length & 0x80) {
        const int bytes = int(length & 0x7f);
        if (bytes < 1 || bytes > 2 || p + bytes > in.size())
            return false;
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | quint8(in.at(p++));
    }
    if (length > in.size() - p)
        return false;
    *content = in.mid(p, length);
    *at = p + length;
    return true;
}

} // namespace

QByteArray SpnegoToken::initWithNtlm(const QByteArray &ntlmNegotiate)
{
    const QByteArray mechTypes = tlv(char(0xa0), tlv(0x30, NtlmOid));
    const QByteArray mechToken = tlv(char(0xa2), tlv(0x04, ntlmNegotiate));
    const QByteArray init = tlv(char(0xa0), tlv(0x30, mechTypes + mechToken));
    return tlv(0x60, SpnegoOid + init);
}

QByteArray SpnegoToken::response(const QByteArray &ntlmAuthenticate)
{
    return tlv(char(0xa1), tlv(0x30, tlv(char(0xa2), tlv(0x04, ntlmAuthenticate))));
}

std::optional<QByteArray> SpnegoToken::innerToken(const QByteArray &negTokenResp)
{
    if (negTokenResp.size() > MaxToken)
        return std::nullopt;
    qsizetype at = 0;
    quint8 tag = 0;
    QByteArray resp;
    if (!readTlv(negTokenResp, &at, &tag, &resp) || tag != 0xa1)
        return std::nullopt;
    at = 0;
    QByteArray sequence;
    if (!readTlv(resp, &at, &tag, &sequence) || tag != 0x30)
        return std::nullopt;
    at = 0;
    std::optional<QByteArray> token;
    // A NegTokenResp has at most four fields.
    for (int i = 0; i < 4 && at < sequence.size(); ++i) {
        QByteArray item;
        if (!readTlv(sequence, &at, &tag, &item))
            return std::nullopt;
        qsizetype inner = 0;
        quint8 innerTag = 0;
        QByteArray value;
        if (!readTlv(item, &inner, &innerTag, &value))
            return std::nullopt;
        if (tag == 0xa0 && innerTag == 0x0a && value.size() == 1 && quint8(value.at(0)) == NegStateReject)
            return std::nullopt;
        if (tag == 0xa1 && innerTag == 0x06 && "\x06\x0a" + value != NtlmOid)
            return std::nullopt;
        if (tag == 0xa2 && innerTag == 0x04)
            token = value;
    }
    return token;
}
