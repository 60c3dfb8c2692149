// Which listen-port texts count as a port.
#include "PortText.h"

#include <QTest>

class TestPortText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
};

// Port 0 stands for an empty result, which works because 0 itself is no port either; see the row
// for zero.
void TestPortText::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // 0: not a port

    QTest::newRow("plain") << "1080" << 1080;
    QTest::newRow("lowest") << "1" << 1;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("blanks around") << " 1080 " << 1080;
    // Decimal in spite of the leading zero: an octal reading would stop at the 8.
    QTest::newRow("leading zero") << "080" << 80;

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("blanks only") << "   " << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("zero") << "0" << 0;
    // Five digits, as many as 65535 has, yet the value is 0: refusing the single text "0" would
    // not be enough.
    QTest::newRow("zeros") << "00000" << 0;
    QTest::newRow("above 65535") << "65536" << 0;
    QTest::newRow("far above") << "99999" << 0;
    QTest::newRow("minus") << "-1" << 0;
    QTest::newRow("plus sign") << "+80" << 0;
    QTest::newRow("exponent") << "1e3" << 0;
    QTest::newRow("hex") << "0x50" << 0;
    QTest::newRow("fraction") << "1080.0" << 0;
    QTest::newRow("blank inside") << "10 80" << 0;
    QTest::newRow("digits then letters") << "1080abc" << 0;
    // 2^32 + 80 and 2^64 + 80: a parser that lets its number wrap reads 80.
    QTest::newRow("10 digits, 80 modulo 2^32") << "4294967376" << 0;
    QTest::newRow("20 digits, 80 modulo 2^64") << "18446744073709551696" << 0;
    // QChar::isDigit() is true for these four characters, which spell 1080, so a parser that
    // relies on it would take them. Just ASCII 0 to 9 count.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0661\u0660\u0668\u0660") << 0;
    QTest::newRow("fullwidth digits") << QString::fromUtf8("\uff11\uff10\uff18\uff10") << 0;
}

void TestPortText::parse()
{
    QFETCH(QString, text);
    QFETCH(int, port);

    const std::optional<quint16> parsed = parsePortText(text);
    if (port == 0) {
        QVERIFY2(!parsed, qPrintable(QStringLiteral("read as %1").arg(parsed.value_or(0))));
    } else {
        // Must come before the next line: a failed QVERIFY leaves the function, so an empty
        // optional is not dereferenced.
        QVERIFY(parsed.has_value());
        // Widened to int because the table's column is an int and QCOMPARE wants like types on
        // both sides.
        QCOMPARE(int(*parsed), port);
    }
}

QTEST_GUILESS_MAIN(TestPortText)
#include "tst_porttext.moc"
