// A peer's bytes as they are quoted in messages: nothing that a terminal
// would act on gets through, and a long text is cut, saying so.
#include "PrintableText.h"

#include <QTest>

class TestPrintableText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void quote_data();
    void quote();
};

void TestPrintableText::quote_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("quoted");

    const qsizetype max = PrintableText::MaxQuoted;
    QTest::newRow("printable ASCII") << QByteArray("HTTP/1.1 407 Proxy ~Auth~") << QByteArray("HTTP/1.1 407 Proxy ~Auth~");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("escape sequence") << QByteArray("a\x1b[2Jb") << QByteArray("a\\x1b[2Jb");
    QTest::newRow("line ends") << QByteArray("a\r\nb") << QByteArray("a\\x0d\\x0ab");
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\x00b\\x7f");
    // A kept backslash would let "\x1b" typed by the peer read as the escape.
    QTest::newRow("backslash") << QByteArray("a\\x1b") << QByteArray("a\\x5cx1b");
    QTest::newRow("UTF-8") << QByteArray("\xc3\xa9") << QByteArray("\\xc3\\xa9");
    QTest::newRow("exactly the longest") << QByteArray(max, 'a') << QByteArray(max, 'a');
    QTest::newRow("one byte over") << QByteArray(max + 1, 'a') << QByteArray(max, 'a') + "...";
    QTest::newRow("far over") << QByteArray(100 * max, 'a') << QByteArray(max, 'a') + "...";
    // An escape that begins below the limit is kept whole, then the cut.
    QTest::newRow("escape at the limit") << QByteArray(max - 1, 'a') + "\x01zz"
                                         << QByteArray(max - 1, 'a') + "\\x01...";
    QTest::newRow("escapes only, over") << QByteArray(max, '\x01') << QByteArray(max / 4, '.').replace(".", "\\x01") + "...";
}

void TestPrintableText::quote()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, quoted);

    QCOMPARE(PrintableText::of(bytes), quoted);
}

QTEST_GUILESS_MAIN(TestPrintableText)
#include "tst_printabletext.moc"
