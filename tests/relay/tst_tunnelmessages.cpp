// The three texts the session sends of its own, byte for byte.
#include "TunnelMessages.h"

#include <QTest>

#include <algorithm>

class TestTunnelMessages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bytesOnTheWire_data();
    void bytesOnTheWire();
    void charactersOutsideLatin1OneByteEach_data();
    void charactersOutsideLatin1OneByteEach();
};

using namespace TunnelMessages;

// The functions under test run while the table is built, so bytesOnTheWire() has only to compare.
// The length is counted apart from the expected literal, so a slip in its escapes does not go
// unnoticed.
void TestTunnelMessages::bytesOnTheWire_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("length");

    // 39 bytes for the first line and 40 for the second, line ends included.
    QTest::newRow("greeting") << greetingText()
                              << QByteArray("|Qu/1.5| Welcome to Quorvel 1.5 beta!\r\n"
                                            "|Qu/1.5| You will now be redirected...\r\n")
                              << 79;

    // 8 bytes for the word and its blank, 9 for the host, 1 for the colon, 3 for the port and 13
    // for the rest of the line and the empty line: 34.
    QTest::newRow("CONNECT for 192.0.2.7:443")
        << connectRequestText(QStringLiteral("192.0.2.7"), QStringLiteral("443"))
        << QByteArray("CONNECT 192.0.2.7:443 HTTP/1.0\r\n\r\n") << 34;
    // An empty field is not refused: the request still goes out, with nothing on that side of the
    // colon.
    QTest::newRow("CONNECT with an empty host") << connectRequestText(QString(), QStringLiteral("443"))
                                                << QByteArray("CONNECT :443 HTTP/1.0\r\n\r\n") << 25;
    QTest::newRow("CONNECT with an empty port") << connectRequestText(QStringLiteral("192.0.2.7"), QString())
                                                << QByteArray("CONNECT 192.0.2.7: HTTP/1.0\r\n\r\n") << 31;
    // These 22 bytes are the fixed part of a request; the port check in
    // charactersOutsideLatin1OneByteEach() builds on the same number.
    QTest::newRow("CONNECT with both empty") << connectRequestText(QString(), QString())
                                             << QByteArray("CONNECT : HTTP/1.0\r\n\r\n") << 22;
    // The blanks count as bytes: 22 + 11 + 5 = 38. Trimming, if wanted, would have to happen
    // before the call.
    QTest::newRow("CONNECT keeps blanks around host and port")
        << connectRequestText(QStringLiteral(" 192.0.2.7 "), QStringLiteral(" 443 "))
        << QByteArray("CONNECT  192.0.2.7 : 443  HTTP/1.0\r\n\r\n") << 38;
    // A line break anywhere would end the request line early: no request then.
    QTest::newRow("CONNECT refuses a line feed in the host")
        << connectRequestText(QStringLiteral("192.0.2.7\nHost: x"), QStringLiteral("443")) << QByteArray() << 0;
    // A single carriage return is enough to refuse, and the port is held to the same rule as the
    // host. The refusal is an empty result.
    QTest::newRow("CONNECT refuses a carriage return in the port")
        << connectRequestText(QStringLiteral("192.0.2.7"), QStringLiteral("443\r")) << QByteArray() << 0;
    // The name's conversion must not hide the line break: the result is empty here too, not a
    // converted or shortened host.
    QTest::newRow("CONNECT refuses a line break beside a name beyond ASCII")
        << connectRequestText(QString::fromUtf8("caf\u00e9\r\n.invalid"), QStringLiteral("80")) << QByteArray() << 0;
    // A host name beyond ASCII goes in its ASCII (IDNA) form; ASCII stays as typed.
    QTest::newRow("CONNECT for a Japanese name, in its ASCII form")
        << connectRequestText(QString::fromUtf8("\u4f8b\u3048.jp"), QStringLiteral("443"))
        << QByteArray("CONNECT xn--r8jz45g.jp:443 HTTP/1.0\r\n\r\n") << 39;
    QTest::newRow("CONNECT for a Latin-1 name, in its ASCII form")
        << connectRequestText(QString::fromUtf8("caf\u00e9.invalid"), QStringLiteral("80"))
        << QByteArray("CONNECT xn--caf-dma.invalid:80 HTTP/1.0\r\n\r\n") << 43;
    // Conversion folds the capitals, so BÜCHER goes out as the form of bücher, whereas a name that
    // is ASCII already keeps its capitals.
    QTest::newRow("CONNECT for a name beyond ASCII with capitals, folded as IDNA does")
        << connectRequestText(QString::fromUtf8("B\u00dcCHER.de"), QStringLiteral("80"))
        << QByteArray("CONNECT xn--bcher-kva.de:80 HTTP/1.0\r\n\r\n") << 40;
    // One byte longer than the same name without the dot, 40 against 39.
    QTest::newRow("CONNECT keeps the final dot of a name beyond ASCII")
        << connectRequestText(QString::fromUtf8("\u4f8b\u3048.jp."), QStringLiteral("443"))
        << QByteArray("CONNECT xn--r8jz45g.jp.:443 HTTP/1.0\r\n\r\n") << 40;
    QTest::newRow("CONNECT keeps the capitals of an ASCII name")
        << connectRequestText(QStringLiteral("Example.INVALID"), QStringLiteral("80"))
        << QByteArray("CONNECT Example.INVALID:80 HTTP/1.0\r\n\r\n") << 39;
    // The leading blank leaves this text without an ASCII form, so é goes as the single byte E9:
    // 22 + 13 + 2 = 37. UTF-8 would make it 38.
    QTest::newRow("CONNECT sends a text with no ASCII form as Latin-1, one byte each")
        << connectRequestText(QString::fromUtf8(" caf\u00e9.invalid"), QStringLiteral("80"))
        << QByteArray("CONNECT  caf\xe9.invalid:80 HTTP/1.0\r\n\r\n") << 37;

    // 13 bytes up to the number, 2 for -5, 1 for the slash, 3 for the description and 2 for the
    // line end: 21.
    QTest::newRow("error -5/abc") << errorReportText(-5, QStringLiteral("abc"))
                                  << QByteArray("Qu/1.5 Error -5/abc\r\n") << 21;
    QTest::newRow("error with an empty description") << errorReportText(10061, QString())
                                                     << QByteArray("Qu/1.5 Error 10061/\r\n") << 21;
    // Unlike a request, a report passes line breaks on as they are, so one report can span several
    // lines for the client: 13 + 5 + 1 + 14 + 2 = 35.
    QTest::newRow("error description with line ends, unchanged")
        << errorReportText(10054, QStringLiteral("first\r\nsecond\n"))
        << QByteArray("Qu/1.5 Error 10054/first\r\nsecond\n\r\n") << 35;
    QTest::newRow("error 32767: five digits") << errorReportText(32767, QStringLiteral("x"))
                                              << QByteArray("Qu/1.5 Error 32767/x\r\n") << 22;
    // The lowest signed 16-bit value has no positive counterpart in 16 bits, so printing a sign
    // and then the negated number in that width would go wrong here.
    QTest::newRow("error -32768: sign and five digits") << errorReportText(-32768, QStringLiteral("x"))
                                                        << QByteArray("Qu/1.5 Error -32768/x\r\n") << 23;
    QTest::newRow("error 0") << errorReportText(0, QStringLiteral("x")) << QByteArray("Qu/1.5 Error 0/x\r\n") << 18;
    // ô is the one byte F4, which makes 33 bytes in all; as UTF-8 it would be 34.
    QTest::newRow("error description with a Latin-1 character")
        << errorReportText(11001, QString::fromUtf8("H\u00f4te inconnu"))
        << QByteArray("Qu/1.5 Error 11001/H\xf4te inconnu\r\n") << 33;
}

void TestTunnelMessages::bytesOnTheWire()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    QFETCH(int, length);

    QCOMPARE(message, expected);
    QCOMPARE(message.size(), length);
}

// No row has a Latin-1 character or a dot in it, and each character is one QChar, so text.size()
// is the number of characters.
void TestTunnelMessages::charactersOutsideLatin1OneByteEach_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("Greek") << QString::fromUtf8("\u03a9\u03bc\u03ad\u03b3\u03b1");
    QTest::newRow("Cyrillic") << QString::fromUtf8("\u043f\u0440\u043e\u043a\u0441\u0438");
    QTest::newRow("CJK") << QString::fromUtf8("\u4ee3\u7406");
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0664\u0664\u0663");
    // U+010A and U+010D carry LF and CR in their low byte; U+2028 and U+2029 separate lines.
    QTest::newRow("characters that could pass for line ends") << QString::fromUtf8("\u010a\u010d\u2028\u2029");
}

// Which byte stands for a character the 8-bit set lacks is ours to choose; that it
// is one byte, and never one that ends a line, is not.
void TestTunnelMessages::charactersOutsideLatin1OneByteEach()
{
    QFETCH(QString, text);

    // As a host, the text goes in its ASCII (IDNA) form where it has one.
    const QByteArray host = connectRequestText(text, QStringLiteral("443"));
    QVERIFY(host.startsWith("CONNECT "));
    QVERIFY(host.endsWith(":443 HTTP/1.0\r\n\r\n"));
    // Both pairs belong to the request itself, the end of its line and the empty line, so the text
    // has added none.
    QCOMPARE(host.count('\r'), 2);
    QCOMPARE(host.count('\n'), 2);
    // Cuts out the host: 8 bytes for CONNECT and its blank in front, 17 for ":443 HTTP/1.0" and
    // the two line ends behind. The two checks above make sure both are there.
    const QByteArray hostBytes = host.mid(8, host.size() - 8 - 17);
    // With no dot in the texts the host is a single label, so this prefix speaks for the whole of
    // it. Otherwise the host went out at one byte per character.
    if (hostBytes.startsWith("xn--"))
        QVERIFY2(std::all_of(hostBytes.begin(), hostBytes.end(), [](char c) { return c > ' ' && c < 127; }),
                 hostBytes.constData());
    else
        QCOMPARE(hostBytes.size(), text.size());

    const QByteArray port = connectRequestText(QStringLiteral("192.0.2.7"), text);
    QCOMPARE(port.size(), 22 + 9 + text.size());
    QVERIFY(port.startsWith("CONNECT 192.0.2.7:"));
    QVERIFY(port.endsWith(" HTTP/1.0\r\n\r\n"));

    const QByteArray report = errorReportText(-5, text);
    // 13 up to the number, 2 for -5, the slash, the text and the line end; the two CJK characters
    // give 20.
    QCOMPARE(report.size(), 13 + 2 + 1 + text.size() + 2);
    QVERIFY(report.startsWith("Qu/1.5 Error -5/"));
    // The one line feed and the one carriage return are the report's own ending.
    QCOMPARE(report.count('\n'), 1);
    QCOMPARE(report.count('\r'), 1);
}

QTEST_GUILESS_MAIN(TestTunnelMessages)
#include "tst_tunnelmessages.moc"
