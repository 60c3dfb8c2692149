// The Proxy-Authenticate fields as proxies send them, and as a hostile one
// might: several challenges per field and several fields, quoted strings with
// escapes, token68, junk skipped to the next comma, and bounds.
#include "AuthChallenge.h"

#include <QTest>

class tst_AuthChallenge : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void bounded();
    void describeIsSafe();
};

namespace {

// A challenge as one line: scheme, then |token68 or |name=value for each parameter.
QString flatten(const QList<AuthChallenge> &challenges)
{
    // Order and grouping show in the one string, so a lost, swapped or wrongly split parameter
    // fails a plain compare. Quotes are not put back, so a comma inside a value looks like the one
    // in qop=auth,auth-int.
    QStringList out;
    for (const AuthChallenge &c : challenges) {
        QString line = QString::fromLatin1(c.scheme);
        if (!c.token68.isEmpty())
            line += QStringLiteral("|68:") + QString::fromLatin1(c.token68);
        for (const auto &p : c.params)
            line += QLatin1Char('|') + QString::fromLatin1(p.first) + QLatin1Char('=') + QString::fromLatin1(p.second);
        out << line;
    }
    return out.join(QStringLiteral(" ; "));
}

} // namespace

// Commas separate challenges as well as the parameters of one challenge. A name with = and a value
// belongs to the challenge before it; a word alone, or one followed by a blank and more, begins a
// new challenge.
void tst_AuthChallenge::parse_data()
{
    QTest::addColumn<QList<QByteArray>>("fields");
    QTest::addColumn<QString>("expected");

    QTest::newRow("squid basic") << QList<QByteArray>{"Basic realm=\"Squid proxy-caching web server\""}
                                 << "Basic|realm=Squid proxy-caching web server";
    QTest::newRow("bare scheme") << QList<QByteArray>{"Negotiate"} << "Negotiate";
    QTest::newRow("three fields") << QList<QByteArray>{"Negotiate", "NTLM", "Basic realm=\"corp\""}
                                  << "Negotiate ; NTLM ; Basic|realm=corp";
    // In "Basic realm=" a second word stands before the =, so Basic begins a challenge, while
    // charset= stays with it. The comma inside the quoted qop splits nothing.
    QTest::newRow("several in one field")
        << QList<QByteArray>{"Negotiate, Basic realm=\"corp\", charset=\"UTF-8\", Digest realm=corp, nonce=\"n1\", qop=\"auth,auth-int\""}
        << "Negotiate ; Basic|realm=corp|charset=UTF-8 ; Digest|realm=corp|nonce=n1|qop=auth,auth-int";
    QTest::newRow("token68") << QList<QByteArray>{"Negotiate oYIBBjCCAQKgAwoBAA=="} << "Negotiate|68:oYIBBjCCAQKgAwoBAA==";
    // Directly after the scheme, abc= with nothing behind its = is a token68. The row "empty
    // value" has nonce= after a comma, and there it is a parameter with an empty value.
    QTest::newRow("token68 then another")
        << QList<QByteArray>{"Negotiate abc=, Basic realm=x"} << "Negotiate|68:abc= ; Basic|realm=x";
    QTest::newRow("token value, not token68") << QList<QByteArray>{"Basic realm=corp"} << "Basic|realm=corp";
    QTest::newRow("blanks around =") << QList<QByteArray>{"Digest realm = \"r\" ,nonce= abc"} << "Digest|realm=r|nonce=abc";
    QTest::newRow("escapes in quotes")
        << QList<QByteArray>{R"(Basic realm="a \"quoted\" \\ realm, with comma")"} << R"(Basic|realm=a "quoted" \ realm, with comma)";
    // Parsing keeps the case as sent; ignoring it is left to the look-up, as describeIsSafe shows
    // with REALM.
    QTest::newRow("case kept") << QList<QByteArray>{"bASIC REALM=\"x\""} << "bASIC|REALM=x";
    QTest::newRow("empty list elements") << QList<QByteArray>{", ,Basic realm=x,, ,Negotiate,"} << "Basic|realm=x ; Negotiate";
    QTest::newRow("empty field") << QList<QByteArray>{"", "   "} << "";
    // The open quote swallows everything to the end, Negotiate included. The broken parameter is
    // dropped and its scheme stays.
    QTest::newRow("unended quote") << QList<QByteArray>{"Basic realm=\"never ends, Negotiate"} << "Basic";
    // Skipping stops at the next comma and does not end the challenge, so nonce=y still belongs to
    // Digest.
    QTest::newRow("junk element skipped")
        << QList<QByteArray>{"Digest realm=x, @@@ junk, nonce=y"} << "Digest|realm=x|nonce=y";
    QTest::newRow("junk scheme skipped") << QList<QByteArray>{"\"quoted\", Basic realm=x"} << "Basic|realm=x";
    // No challenge is open yet, so the parameter has nothing to belong to and goes.
    QTest::newRow("parameter without a scheme") << QList<QByteArray>{"realm=x, Basic"} << "Basic";
    // After the closing quote of the realm a comma is due. The nonce is skipped up to the next
    // one, and opaque is read again.
    QTest::newRow("missing comma: the rest of the element goes")
        << QList<QByteArray>{"Digest realm=\"r\" nonce=\"n\", opaque=o"} << "Digest|realm=r|opaque=o";
    QTest::newRow("empty value") << QList<QByteArray>{"Digest realm=\"\", nonce="} << "Digest|realm=|nonce=";
}

void tst_AuthChallenge::parse()
{
    QFETCH(QList<QByteArray>, fields);
    QTEST(flatten(AuthChallenge::parse(fields)), "expected");
}

// Input past a cap is dropped and what came before it is kept; it does not make the parse fail.
void tst_AuthChallenge::bounded()
{
    QByteArray many;
    for (int i = 0; i < 200; ++i)
        many += "S" + QByteArray::number(i) + ", ";
    QCOMPARE(AuthChallenge::parse({many}).size(), AuthChallenge::MaxChallenges);

    QByteArray params = "Digest ";
    for (int i = 0; i < 200; ++i)
        params += "p" + QByteArray::number(i) + "=v, ";
    // The surplus parameters must not turn into challenges of their own, so there is still one.
    const QList<AuthChallenge> one = AuthChallenge::parse({params});
    QCOMPARE(one.size(), 1);
    QCOMPARE(one.first().params.size(), AuthChallenge::MaxParams);

    // 16 KiB of quotes and backslashes (the header's cap) parse without trouble.
    const QByteArray hostile = "Basic realm=" + QByteArray(16 * 1024, '"') + QByteArray(100, '\\');
    // Either no challenge or one will do here: the point is that the parse ends and the run of
    // quotes does not multiply into many.
    QVERIFY(AuthChallenge::parse({hostile}).size() <= 1);
}

// A realm is the proxy's text and ends up in messages. describe writes the escape byte as \x1b and
// the inner quote as \x22, so neither can drive a terminal or seem to end the quoted value; param
// returns the bytes unchanged.
void tst_AuthChallenge::describeIsSafe()
{
    const QList<AuthChallenge> c = AuthChallenge::parse({"Basic realm=\"co\x1b[2Jrp\\\"\""});
    QCOMPARE(c.size(), 1);
    QCOMPARE(c.first().describe(), QByteArray("Basic realm=\"co\\x1b[2Jrp\\x22\""));
    QCOMPARE(c.first().param("REALM"), QByteArray("co\x1b[2Jrp\""));
}

QTEST_GUILESS_MAIN(tst_AuthChallenge)
#include "tst_authchallenge.moc"
