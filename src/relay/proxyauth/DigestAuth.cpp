#include "DigestAuth.h"

#include <QRandomGenerator>

#include <array>

namespace {

struct Algorithm {
    const char *name;
    QCryptographicHash::Algorithm hash;
    bool session;
    int strength;
};

constexpr std::array Algorithms{
    Algorithm{"MD5", QCryptographicHash::Md5, false, 1},
    Algorithm{"MD5-sess", QCryptographicHash::Md5, true, 1},
    Algorithm{"SHA-256", QCryptographicHash::Sha256, false, 2},
    Algorithm{"SHA-256-sess", QCryptographicHash::Sha256, true, 2},
};

const Algorithm *findAlgorithm(const AuthChallenge &challenge)
{
    // Without the parameter the algorithm is MD5.
    const QByteArray name = challenge.hasParam("algorithm") ? challenge.param("algorithm") : QByteArray("MD5");
    for (const Algorithm &a : Algorithms) {
        if (name.compare(a.name, Qt::CaseInsensitive) == 0)
            return &a;
    }
    return nullptr;
}

bool offersQopAuth(const AuthChallenge &challenge)
{
    const QList<QByteArray> qops = challenge.param("qop").split(',');
    for (const QByteArray &q : qops) {
        if (q.trimmed().compare("auth", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A quoted-string of the answer: quotes and backslashes escaped.
QByteArray quotedString(const QByteArray &text)
{
    QByteArray out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

bool plainAscii(const QByteArray &text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

} // namespace

bool DigestAuth::canAnswer(const AuthChallenge &challenge)
{
    if (!challenge.isScheme("Digest") || challenge.param("nonce").isEmpty() || !findAlgorithm(challenge))
        return false;
    return !challenge.hasParam("qop") || offersQopAuth(challenge);
}

int DigestAuth::strength(const AuthChallenge &challenge)
{
    const Algorithm *a = canAnswer(challenge) ? findAlgorithm(challenge) : nullptr;
    return a ? a->strength : 0;
}

DigestAuth::DigestAuth(const AuthChallenge &challenge)
    : m_realm(challenge.param("realm")),
      m_nonce(challenge.param("nonce")),
      m_opaque(challenge.param("opaque")),
      m_qopAuth(offersQopAuth(challenge)),
      m_algorithmGiven(challenge.hasParam("algorithm"))
{
    if (const Algorithm *a = findAlgorithm(challenge)) {
        m_algorithmName = a->name;
        m_algorithm = a->hash;
        m_session = a->session;
    }
}

QByteArray DigestAuth::hash(const QByteArray &text) const
{
    return QCryptographicHash::hash(text, m_algorithm).toHex();
}

QByteArray DigestAuth::authorization(const ProxyCredentials &credentials, const QByteArray &method,
                                     const QByteArray &uri, QByteArray cnonce)
{
    if (cnonce.isEmpty()) {
        std::array<quint32, 4> random{};
        QRandomGenerator::system()->fillRange(random.data(), random.size());
        cnonce = QByteArray(reinterpret_cast<const char *>(random.data()), sizeof random).toHex();
    }
    const QByteArray nc = QByteArray::number(++m_count, 16).rightJustified(8, '0');

    QByteArray secret = credentials.user() + ':' + m_realm + ':' + credentials.password();
    QByteArray ha1 = hash(secret);
    ProxyCredentials::wipeBytes(secret);
    if (m_session)
        ha1 = hash(ha1 + ':' + m_nonce + ':' + cnonce);
    const QByteArray ha2 = hash(method + ':' + uri);
    const QByteArray response = m_qopAuth ? hash(ha1 + ':' + m_nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2)
                                          : hash(ha1 + ':' + m_nonce + ':' + ha2);
    ProxyCredentials::wipeBytes(ha1);

    QByteArray value = "Digest ";
    // A user name beyond plain ASCII goes in its extended form (RFC 8187).
    if (plainAscii(credentials.user()))
        value += "username=" + quotedString(credentials.user());
    else
        value += "username*=UTF-8''" + credentials.user().toPercentEncoding();
    value += ", realm=" + quotedString(m_realm) + ", nonce=" + quotedString(m_nonce) + ", uri=" + quotedString(uri);
    if (m_algorithmGiven)
        value += ", algorithm=" + m_algorithmName;
    value += ", response=\"" + response + '"';
    if (m_qopAuth)
        value += ", qop=auth, nc=" + nc + ", cnonce=" + quotedString(cnonce);
    if (!m_opaque.isEmpty())
        value += ", opaque=" + quotedString(m_opaque);
    return value;
}
