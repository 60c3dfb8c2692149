// Which proxy host texts are an IPv6 address in brackets.
#include "HostText.h"

#include <QTest>

// Each table row made by unbracketed_data() is one run of unbracketed(); Qt Test pairs the two by
// the _data suffix, so they must be renamed together.
class TestHostText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void unbracketed_data();
    void unbracketed();
};

// In the first five rows the brackets come off. From the bare address on, the expected host equals
// the input, so stripping more than a bracketed IPv6 address fails here.
void TestHostText::unbracketed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");

    QTest::newRow("loopback") << "[::1]" << "::1";
    // The blanks go along with the brackets: seven characters in, the three of ::1 out.
    QTest::newRow("blanks around") << " [::1] " << "::1";
    QTest::newRow("full address") << "[2001:db8::7]" << "2001:db8::7";
    QTest::newRow("with a scope") << "[fe80::1%lo]" << "fe80::1%lo";
    QTest::newRow("mapped IPv4") << "[::ffff:127.0.0.1]" << "::ffff:127.0.0.1";

    // Everything else is left for the address reading or the look-up as it is.
    QTest::newRow("bare address") << "::1" << "::1";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]" << "[127.0.0.1]";
    QTest::newRow("name in brackets") << "[localhost]" << "[localhost]";
    QTest::newRow("empty brackets") << "[]" << "[]";
    QTest::newRow("no closing bracket") << "[::1" << "[::1";
    // Text behind the closing bracket keeps the whole text as it is, brackets included.
    QTest::newRow("port after the brackets") << "[::1]:8080" << "[::1]:8080";
    QTest::newRow("brackets twice") << "[[::1]]" << "[[::1]]";
    QTest::newRow("name") << "proxy.invalid" << "proxy.invalid";
    QTest::newRow("empty") << "" << "";
}

void TestHostText::unbracketed()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QCOMPARE(unbracketedHost(text), host);
}

QTEST_GUILESS_MAIN(TestHostText)
#include "tst_hosttext.moc"
