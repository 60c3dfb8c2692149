// The answers of the schemes that need a password, checked against the
// published examples: RFC 7617 for Basic (UTF-8), RFC 7616 (MD5 and SHA-256)
// and RFC 2617 for Digest; and the --proxy-auth list.
#include "AuthChallenge.h"
#include "BasicAuth.h"
#include "DigestAuth.h"
#include "ProxyAuthSettings.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

class tst_AuthSchemes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void basic_data();
    void basic();
    void digestPublishedExamples_data();
    void digestPublishedExamples();
    void digestSessionAndCount();
    void digestWithoutQop();
    void digestAnswerable_data();
    void digestAnswerable();
    void schemeList_data();
    void schemeList();
};

namespace {

QByteArray field(const QByteArray &authorization, const QByteArray &name)
{
    const QRegularExpression re(QStringLiteral("(?:^Digest |, )%1=(\"[^\"]*\"|[^,]*)").arg(QString::fromLatin1(name)));
    const auto m = re.match(QString::fromLatin1(authorization));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
}

AuthChallenge challenge(const QByteArray &field)
{
    const QList<AuthChallenge> all = AuthChallenge::parse({field});
    return all.isEmpty() ? AuthChallenge() : all.first();
}

} // namespace

void tst_AuthSchemes::basic_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("expected");
    // RFC 7617, 2 and 2.1.
    QTest::newRow("Aladdin") << QByteArray("Aladdin") << QByteArray("open sesame")
                             << QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    QTest::newRow("UTF-8") << QByteArray("test") << QByteArray("123\xc2\xa3") << QByteArray("Basic dGVzdDoxMjPCow==");
    QTest::newRow("colon in password") << QByteArray("alice") << QByteArray("a:b") << QByteArray("Basic YWxpY2U6YTpi");
}

void tst_AuthSchemes::basic()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QTEST(BasicAuth::authorization(ProxyCredentials(user, password)), "expected");
}

void tst_AuthSchemes::digestPublishedExamples_data()
{
    QTest::addColumn<QByteArray>("challengeField");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("cnonce");
    QTest::addColumn<QByteArray>("response");

    const QByteArray rfc7616 = "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%1, "
                               "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                               "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    const QByteArray cnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    // RFC 7616, 3.9.1.
    QTest::newRow("RFC 7616 MD5") << QByteArray(rfc7616).replace("%1", "MD5") << QByteArray("Circle of Life")
                                  << cnonce7616 << QByteArray("8ca523f5e9506fed4657c9700eebdbec");
    QTest::newRow("RFC 7616 SHA-256") << QByteArray(rfc7616).replace("%1", "SHA-256") << QByteArray("Circle of Life")
                                      << cnonce7616
                                      << QByteArray("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    // RFC 2617, 3.5 (no algorithm named: MD5).
    QTest::newRow("RFC 2617") << QByteArray("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")
                              << QByteArray("Circle Of Life") << QByteArray("0a4f113b")
                              << QByteArray("6629fae49393a05397450978507c4ef1");
}

void tst_AuthSchemes::digestPublishedExamples()
{
    QFETCH(QByteArray, challengeField);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, cnonce);
    const AuthChallenge c = challenge(challengeField);
    QVERIFY(DigestAuth::canAnswer(c));
    DigestAuth digest(c);
    const QByteArray a = digest.authorization(ProxyCredentials("Mufasa", password), "GET", "/dir/index.html", cnonce);
    QFETCH(QByteArray, response);
    QCOMPARE(field(a, "response"), '"' + response + '"');
    QCOMPARE(field(a, "username"), QByteArray("\"Mufasa\""));
    QCOMPARE(field(a, "uri"), QByteArray("\"/dir/index.html\""));
    QCOMPARE(field(a, "qop"), QByteArray("auth"));
    QCOMPARE(field(a, "nc"), QByteArray("00000001"));
    QCOMPARE(field(a, "cnonce"), '"' + cnonce + '"');
    QCOMPARE(field(a, "opaque"), '"' + c.param("opaque") + '"');
    QVERIFY(!a.contains(password));
}

// -sess hashes the nonces into HA1; nc counts up per nonce, and every
// answer has a fresh client nonce.
void tst_AuthSchemes::digestSessionAndCount()
{
    const auto hex = [](const QByteArray &text) { return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(); };
    const AuthChallenge c = challenge("Digest realm=\"corp\", nonce=\"n0\", qop=auth, algorithm=SHA-256-sess");
    QVERIFY(DigestAuth::canAnswer(c));
    DigestAuth digest(c);
    const ProxyCredentials alice("alice", "s3cr:et");
    const QByteArray a1 = digest.authorization(alice, "CONNECT", "example.org:22", "c1");
    const QByteArray ha1 = hex(hex("alice:corp:s3cr:et") + ":n0:c1");
    const QByteArray ha2 = hex("CONNECT:example.org:22");
    QCOMPARE(field(a1, "response"), '"' + hex(ha1 + ":n0:00000001:c1:auth:" + ha2) + '"');
    QCOMPARE(field(a1, "algorithm"), QByteArray("SHA-256-sess"));
    QCOMPARE(field(a1, "uri"), QByteArray("\"example.org:22\""));

    const QByteArray a2 = digest.authorization(alice, "CONNECT", "example.org:22");
    const QByteArray a3 = digest.authorization(alice, "CONNECT", "example.org:22");
    QCOMPARE(field(a2, "nc"), QByteArray("00000002"));
    QCOMPARE(field(a3, "nc"), QByteArray("00000003"));
    QVERIFY(field(a2, "cnonce").size() >= 32);
    QVERIFY(field(a2, "cnonce") != field(a3, "cnonce"));
}

// RFC 2069's form, for a proxy that offers no qop: no nc, no cnonce.
void tst_AuthSchemes::digestWithoutQop()
{
    const auto md5 = [](const QByteArray &text) { return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex(); };
    DigestAuth digest(challenge("Digest realm=\"corp\", nonce=\"abc\""));
    const QByteArray a = digest.authorization(ProxyCredentials("bob", "pw"), "CONNECT", "h:1");
    QCOMPARE(field(a, "response"), '"' + md5(md5("bob:corp:pw") + ":abc:" + md5("CONNECT:h:1")) + '"');
    QVERIFY(!a.contains("nc="));
    QVERIFY(!a.contains("cnonce="));
    QVERIFY(!a.contains("algorithm="));
}

void tst_AuthSchemes::digestAnswerable_data()
{
    QTest::addColumn<QByteArray>("challengeField");
    QTest::addColumn<int>("strength");
    QTest::newRow("MD5") << QByteArray("Digest nonce=n, algorithm=MD5") << 1;
    QTest::newRow("md5 in lower case") << QByteArray("Digest nonce=n, algorithm=md5-sess") << 1;
    QTest::newRow("SHA-256") << QByteArray("Digest nonce=n, algorithm=SHA-256, qop=\"auth-int, auth\"") << 2;
    QTest::newRow("SHA-512-256 unknown") << QByteArray("Digest nonce=n, algorithm=SHA-512-256") << 0;
    QTest::newRow("auth-int only") << QByteArray("Digest nonce=n, qop=auth-int") << 0;
    QTest::newRow("no nonce") << QByteArray("Digest realm=r") << 0;
    QTest::newRow("not Digest") << QByteArray("Basic nonce=n") << 0;
}

void tst_AuthSchemes::digestAnswerable()
{
    QFETCH(QByteArray, challengeField);
    QFETCH(int, strength);
    const AuthChallenge c = challenge(challengeField);
    QCOMPARE(DigestAuth::canAnswer(c), strength > 0);
    QCOMPARE(DigestAuth::strength(c), strength);
}

void tst_AuthSchemes::schemeList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("schemes");
    QTest::newRow("all") << "negotiate,digest,ntlm,basic" << int(ProxyAuthSettings::AllSchemes);
    QTest::newRow("order and case free") << "Basic, DIGEST" << int(ProxyAuthSettings::Basic | ProxyAuthSettings::Digest);
    QTest::newRow("one") << "negotiate" << int(ProxyAuthSettings::Negotiate);
    QTest::newRow("none") << "none" << 0;
    QTest::newRow("unknown") << "basic,kerberos" << -1;
    QTest::newRow("none with others") << "none,basic" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("empty item") << "basic,,digest" << -1;
}

void tst_AuthSchemes::schemeList()
{
    QFETCH(QString, list);
    QString why;
    const auto schemes = ProxyAuthSettings::parseSchemes(list, &why);
    QTEST(schemes.value_or(-1), "schemes");
    QCOMPARE(why.isEmpty(), schemes.has_value());
}

QTEST_GUILESS_MAIN(tst_AuthSchemes)
#include "tst_authschemes.moc"
