// NTLMv2 against the worked example of the protocol's documentation (user
// "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa..aa, time 0), the challenge read
// defensively, user names with their domain, and the SPNEGO wrapping.
#include "NtlmAuth.h"
#include "NtlmExchange.h"
#include "SpnegoToken.h"

#include <QTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The example's CHALLENGE_MESSAGE: target name "Server", flags e28a8233,
// target info NbDomainName "Domain", NbComputerName "Server".
const QByteArray ExampleTargetInfo =
    hex("02000c0044006f006d00610069006e00" "01000c0053006500720076006500720000000000");
QByteArray exampleChallenge()
{
    QByteArray m = hex("4e544c4d53535000" "02000000" "0c000c0038000000" "33828ae2" "0123456789abcdef"
                       "0000000000000000" "2400240044000000" "060070170000000f");
    m += hex("530065007200760065007200"); // "Server"
    m += ExampleTargetInfo;
    return m;
}

const QByteArray ClientChallenge = hex("aaaaaaaaaaaaaaaa");
const QByteArray TimeZero(8, '\0');

} // namespace

class tst_Ntlm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void knownAnswers();
    void authenticateMessage();
    void challengeIsReadDefensively_data();
    void challengeIsReadDefensively();
    void serverTimestampLeavesOutLm();
    void userNames_data();
    void userNames();
    void spnegoCarriesTheMessages();
    void exchangeLegs();
};

void tst_Ntlm::knownAnswers()
{
    const QByteArray key = NtlmAuth::ntowfV2("Password", "User", "Domain");
    QCOMPARE(key.toHex(), QByteArray("0c868a403bfd7a93a3001ef22ef02e3f"));
    // The user name is not case sensitive, the domain is.
    QCOMPARE(NtlmAuth::ntowfV2("Password", "uSER", "Domain"), key);
    QVERIFY(NtlmAuth::ntowfV2("Password", "User", "DOMAIN") != key);

    QString why;
    const auto challenge = NtlmAuth::parseChallenge(exampleChallenge(), &why);
    QVERIFY2(challenge, qPrintable(why));
    QCOMPARE(challenge->flags, 0xe28a8233u);
    QCOMPARE(challenge->serverChallenge.toHex(), QByteArray("0123456789abcdef"));
    QCOMPARE(challenge->targetInfo, ExampleTargetInfo);
    QVERIFY(challenge->timestamp.isEmpty());

    const NtlmAuth::Response r = NtlmAuth::v2Response(key, *challenge, ClientChallenge, TimeZero);
    QCOMPARE(r.nt.left(16).toHex(), QByteArray("68cd0ab851e51c96aabc927bebef6a1c"));
    QCOMPARE(r.nt.mid(16).toHex(), QByteArray("01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000")
                                       + ExampleTargetInfo.toHex() + "00000000");
    QCOMPARE(r.lm.toHex(), QByteArray("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    QCOMPARE(r.sessionBaseKey.toHex(), QByteArray("8de40ccadbc14a82f15cb0ad0de95ca3"));
}

// The AUTHENTICATE_MESSAGE as far as it is fixed by the inputs: every field
// pointing at its payload, the responses of the example, the names in UTF-16LE.
void tst_Ntlm::authenticateMessage()
{
    QString why;
    const auto challenge = NtlmAuth::parseChallenge(exampleChallenge(), &why);
    QVERIFY2(challenge, qPrintable(why));
    const QByteArray m =
        NtlmAuth::authenticateMessage(*challenge, ProxyCredentials("Domain\\User", "Password"), ClientChallenge, TimeZero);
    const QByteArray lm = hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    const QByteArray nt = hex("68cd0ab851e51c96aabc927bebef6a1c" "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000")
                          + ExampleTargetInfo + QByteArray(4, '\0');
    const QByteArray domain = hex("44006f006d00610069006e00");
    const QByteArray user = hex("5500730065007200");
    QByteArray expected = hex("4e544c4d53535000" "03000000"
                              "1800180048000000"  // LmChallengeResponse, 24 bytes at 72
                              "5400540060000000"  // NtChallengeResponse, 84 bytes at 96
                              "0c000c00b4000000"  // DomainName, 12 bytes at 180
                              "08000800c0000000"  // UserName, 8 bytes at 192
                              "00000000c8000000"  // Workstation: none
                              "00000000c8000000"  // EncryptedRandomSessionKey: none (no key exchange)
                              "018288a2"          // flags: Unicode, NTLM, ALWAYS_SIGN, ESS, TargetInfo, Version, 128, 56
                              "000000000000000f"); // version: no product claimed, NTLM revision 15
    expected += lm + nt + domain + user;
    QCOMPARE(m.toHex(), expected.toHex());
    // Never an LM or NTLMv1 answer: those are 24 bytes in the NT field.
    QVERIFY(nt.size() > 24);
}

void tst_Ntlm::challengeIsReadDefensively_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("why");
    const QByteArray good = exampleChallenge();
    QByteArray outside = good;
    outside.replace(44, 4, hex("aeaaaaaa")); // target info offset far past the end
    QByteArray longInfo = good;
    longInfo.replace(40, 4, hex("ff00ff00"));
    QByteArray noInfo = good;
    noInfo.replace(20, 4, hex("33820ae2")); // the target-info flag off: NTLMv1 only
    QByteArray oem = good;
    oem.replace(20, 4, hex("32828ae2"));
    QByteArray brokenPairs = good;
    brokenPairs.replace(good.size() - ExampleTargetInfo.size() + 2, 2, hex("ff00"));
    QByteArray wrongType = good;
    wrongType[8] = 3;
    QTest::newRow("target info outside") << outside << "points outside it";
    QTest::newRow("target info longer than the message") << longInfo << "points outside it";
    QTest::newRow("pairs overrun their list") << brokenPairs << "malformed";
    QTest::newRow("no target info: NTLMv1 only") << noInfo << "only NTLMv1";
    QTest::newRow("no Unicode") << oem << "Unicode";
    QTest::newRow("not a challenge") << wrongType << "not an NTLM challenge";
    QTest::newRow("truncated") << good.left(20) << "not an NTLM challenge";
    QTest::newRow("empty") << QByteArray() << "not an NTLM challenge";
    QTest::newRow("huge") << good + QByteArray(NtlmAuth::MaxChallenge, 'x') << "longer than";
}

void tst_Ntlm::challengeIsReadDefensively()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, why);
    QString problem;
    QVERIFY(!NtlmAuth::parseChallenge(message, &problem));
    QVERIFY2(problem.contains(why), qPrintable(problem));
}

// A server that gives its time (MsvAvTimestamp) gets that time in the blob
// and an all-zero LM field.
void tst_Ntlm::serverTimestampLeavesOutLm()
{
    const QByteArray stamp = hex("0102030405060708");
    QByteArray info = hex("02000c0044006f006d00610069006e00") + hex("07000800") + stamp + hex("00000000");
    QByteArray m = exampleChallenge().left(56 + 12);
    m.replace(40, 2, hex("2000"));
    m.replace(42, 2, hex("2000"));
    m += info;
    QString why;
    const auto challenge = NtlmAuth::parseChallenge(m, &why);
    QVERIFY2(challenge, qPrintable(why));
    QCOMPARE(challenge->timestamp, stamp);
    const QByteArray auth = NtlmAuth::authenticateMessage(*challenge, ProxyCredentials("u", "p"), ClientChallenge);
    QCOMPARE(auth.mid(72, 24), QByteArray(24, '\0'));
    QCOMPARE(auth.mid(96 + 16 + 8, 8), stamp);
}

void tst_Ntlm::userNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("domain");
    QTest::newRow("DOMAIN\\user") << QByteArray("CORP\\alice") << QByteArray("alice") << QByteArray("CORP");
    QTest::newRow("user@domain") << QByteArray("alice@corp.example") << QByteArray("alice") << QByteArray("corp.example");
    QTest::newRow("plain") << QByteArray("alice") << QByteArray("alice") << QByteArray();
    QTest::newRow("the last @ splits") << QByteArray("a@b@corp") << QByteArray("a@b") << QByteArray("corp");
    QTest::newRow("leading backslash: no domain") << QByteArray("\\alice") << QByteArray("\\alice") << QByteArray();
    QTest::newRow("trailing @: no domain") << QByteArray("alice@") << QByteArray("alice@") << QByteArray();
}

void tst_Ntlm::userNames()
{
    QFETCH(QByteArray, name);
    const NtlmAuth::Identity id = NtlmAuth::splitUser(name);
    QTEST(id.user, "user");
    QTEST(id.domain, "domain");
}

void tst_Ntlm::spnegoCarriesTheMessages()
{
    const QByteArray negotiate = NtlmAuth::negotiateMessage();
    const QByteArray init = SpnegoToken::initWithNtlm(negotiate);
    // [APPLICATION 0], the SPNEGO OID, the NTLMSSP OID, the message.
    QVERIFY(init.startsWith("\x60"));
    QVERIFY(init.contains(hex("06062b0601050502")));
    QVERIFY(init.contains(hex("060a2b06010401823702020a")));
    QVERIFY(init.endsWith(negotiate));
    // The proxy's answer: accept-incomplete, NTLMSSP chosen, the challenge; long form lengths.
    const QByteArray challenge = exampleChallenge() + QByteArray(200, '\0');
    auto tlv = [](const QByteArray &tag, const QByteArray &content) {
        QByteArray length = content.size() < 0x80 ? QByteArray(1, char(content.size()))
                                                  : QByteArray("\x81") + char(content.size());
        if (content.size() > 0xff)
            length = QByteArray("\x82") + char(content.size() >> 8) + char(content.size() & 0xff);
        return tag + length + content;
    };
    const QByteArray resp =
        tlv("\xa1", tlv("\x30", tlv("\xa0", hex("0a0101")) + tlv("\xa1", hex("060a2b06010401823702020a"))
                                     + tlv("\xa2", tlv("\x04", challenge))));
    QCOMPARE(SpnegoToken::innerToken(resp).value_or(QByteArray()), challenge);
    const QByteArray reject = tlv("\xa1", tlv("\x30", tlv("\xa0", hex("0a0102"))));
    QVERIFY(!SpnegoToken::innerToken(reject));
    const QByteArray kerberos =
        tlv("\xa1", tlv("\x30", tlv("\xa1", hex("06092a864886f712010202")) + tlv("\xa2", tlv("\x04", challenge))));
    QVERIFY(!SpnegoToken::innerToken(kerberos));
    QVERIFY(!SpnegoToken::innerToken(resp.left(resp.size() - 1)));
    QVERIFY(!SpnegoToken::innerToken(QByteArray()));
    // Our answer: [1] { [2] OCTET STRING message }.
    QCOMPARE(SpnegoToken::response("abc"), hex("a1093007a2050403616263"));
}

// The two legs of the exchange, plain and inside Negotiate; after the
// authenticate message every further 407 is the proxy's no.
void tst_Ntlm::exchangeLegs()
{
    for (const auto wrapping : {NtlmExchange::Wrapping::Plain, NtlmExchange::Wrapping::Spnego}) {
        const bool plain = wrapping == NtlmExchange::Wrapping::Plain;
        NtlmExchange e(wrapping, ProxyCredentials("CORP\\alice", "pw"));
        QVERIFY(e.bindsConnection());
        const AuthExchange::Step first = e.first();
        QCOMPARE(first.kind, AuthExchange::Step::Kind::Answer);
        QVERIFY(first.authorization.startsWith(plain ? "NTLM " : "Negotiate "));
        QByteArray token = exampleChallenge();
        if (!plain)
            token = hex("a1") + char(token.size() + 6) + hex("30") + char(token.size() + 4) + hex("a2")
                    + char(token.size() + 2) + hex("04") + char(token.size()) + token;
        AuthChallenge c;
        c.scheme = plain ? "NTLM" : "Negotiate";
        c.token68 = token.toBase64();
        const AuthExchange::Step second = e.next({c});
        QCOMPARE(second.kind, AuthExchange::Step::Kind::Answer);
        QByteArray message = QByteArray::fromBase64(second.authorization.mid(second.authorization.indexOf(' ') + 1));
        if (!plain)
            message = SpnegoToken::innerToken(message).value_or(QByteArray());
        QVERIFY(message.startsWith(QByteArray("NTLMSSP\0\x03\0\0\0", 12)));
        QCOMPARE(e.next({c}).kind, AuthExchange::Step::Kind::Refused);
    }
    NtlmExchange bare(NtlmExchange::Wrapping::Plain, ProxyCredentials("alice", "pw"));
    bare.first();
    AuthChallenge none;
    none.scheme = "NTLM";
    QCOMPARE(bare.next({none}).kind, AuthExchange::Step::Kind::Broken);
}

QTEST_GUILESS_MAIN(tst_Ntlm)
#include "tst_ntlm.moc"
