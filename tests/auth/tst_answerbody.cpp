// A 407 read so that the next request can follow on the same connection: its
// header fields, how its body ends, whether the proxy keeps the connection,
// and the body read away by length or chunks, in any split.
#include "AnswerBodyReader.h"
#include "ProxyAnswer.h"

#include <QTest>

using BodyEnd = ProxyAnswer::BodyEnd;
using ReaderState = AnswerBodyReader::State;
// The test tables carry their cells through QVariant, so both enums must be registered as
// meta-types before a column can hold them.
Q_DECLARE_METATYPE(ProxyAnswer::BodyEnd)
Q_DECLARE_METATYPE(AnswerBodyReader::State)

class tst_AnswerBody : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields();
    void framing_data();
    void framing();
    void reader_data();
    void reader();
    void refusedKeepsItsBody();
};

// Feeds a whole header with the start of its body in one piece. Field names match in either case,
// a repeated field gives one value per occurrence in the order sent, and a line that begins with a
// tab continues the line before it.
void tst_AnswerBody::fields()
{
    ProxyAnswer a;
    QCOMPARE(a.feed("HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "proxy-authenticate: Basic realm=\"corp\"\r\n"
                    "Server: squid\r\n"
                    "Proxy-Authenticate:   Digest realm=\"corp\",\r\n"
                    "\tnonce=\"abc\"  \r\n"
                    "\r\nbody"),
             ProxyAnswer::State::Refused);
    QCOMPARE(a.statusCode(), 407);
    // The second value arrives on two lines: the blanks at its ends go, and the line break with
    // its tab becomes one space between the comma and nonce.
    QCOMPARE(a.fieldValues("Proxy-Authenticate"),
             (QList<QByteArray>{"Basic realm=\"corp\"", "Digest realm=\"corp\", nonce=\"abc\""}));
    QCOMPARE(a.fieldValues("server"), QList<QByteArray>{"squid"});
    QVERIFY(a.fieldValues("Content-Length").isEmpty());
    QVERIFY(a.header().startsWith("HTTP/1.1 407"));
    QVERIFY(a.header().endsWith("\r\n\r\n"));
    // The body bytes that came along with the header are handed back, so the reader of the body
    // can start with them.
    QCOMPARE(a.takeRest(), QByteArray("body"));
}

// Each row is a header alone. The length is -1 wherever no usable Content-Length decides the end,
// and keeps follows from the version and the Connection field, whatever the framing says.
void tst_AnswerBody::framing_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<BodyEnd>("end");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("keeps");

    QTest::newRow("1.1 length") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: 42\r\n\r\n") << BodyEnd::Length << 42LL << true;
    // Chunked decides over the Content-Length of 42, in whatever case it is written, so the length
    // reads -1.
    QTest::newRow("1.1 chunked wins") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: 42\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n")
                                      << BodyEnd::Chunked << -1LL << true;
    // Gzip does not mark where the body ends, so only the close can. The connection still counts
    // as kept, which is why a caller needs bodyEnd as well as keepsConnection before it reuses
    // one.
    QTest::newRow("1.1 other encoding") << QByteArray("HTTP/1.1 407 A\r\nTransfer-Encoding: gzip\r\n\r\n") << BodyEnd::Close
                                        << -1LL << true;
    QTest::newRow("1.1 nothing") << QByteArray("HTTP/1.1 407 A\r\n\r\n") << BodyEnd::Close << -1LL << true;
    // Close wins over Keep-Alive when one list names both.
    QTest::newRow("1.1 close") << QByteArray("HTTP/1.1 407 A\r\nConnection: Keep-Alive, Close\r\nContent-Length: 0\r\n\r\n")
                               << BodyEnd::Length << 0LL << false;
    // HTTP/1.0 closes unless keep-alive is named, the reverse of 1.1.
    QTest::newRow("1.0 plain") << QByteArray("HTTP/1.0 407 A\r\nContent-Length: 3\r\n\r\n") << BodyEnd::Length << 3LL << false;
    QTest::newRow("1.0 keep-alive") << QByteArray("HTTP/1.0 407 A\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n")
                                    << BodyEnd::Length << 3LL << true;
    // Repeats that agree, within a field or across fields, count as one length.
    QTest::newRow("lengths that agree") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: 7, 7\r\nContent-Length: 7\r\n\r\n")
                                        << BodyEnd::Length << 7LL << true;
    // With 7 and 8 both claimed neither is used: a wrong pick would start the next answer at the
    // wrong byte.
    QTest::newRow("lengths that differ") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n")
                                         << BodyEnd::Close << -1LL << true;
    QTest::newRow("signed length") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: -1\r\n\r\n") << BodyEnd::Close << -1LL
                                   << true;
    // Twenty nines exceed the range of qint64 (about 9.2e18), and the value must be dropped rather
    // than wrapped.
    QTest::newRow("huge length") << QByteArray("HTTP/1.1 407 A\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                 << BodyEnd::Close << -1LL << true;
}

void tst_AnswerBody::framing()
{
    QFETCH(QByteArray, answer);
    ProxyAnswer a;
    QCOMPARE(a.feed(answer), ProxyAnswer::State::Refused);
    QTEST(a.bodyEnd(), "end");
    QTEST(a.contentLength(), "length");
    QTEST(a.keepsConnection(), "keeps");
}

// The rest column holds the bytes read past the body, which belong to the next answer; it is empty
// for the unusable rows.
void tst_AnswerBody::reader_data()
{
    QTest::addColumn<BodyEnd>("end");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ReaderState>("state");
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("length") << BodyEnd::Length << 5LL << QByteArray("helloHTTP") << ReaderState::Done << QByteArray("HTTP");
    QTest::newRow("length, short") << BodyEnd::Length << 5LL << QByteArray("hell") << ReaderState::Reading << QByteArray();
    QTest::newRow("length zero") << BodyEnd::Length << 0LL << QByteArray("HTTP") << ReaderState::Done << QByteArray("HTTP");
    // The announced length is one past the cap, so the reader gives up without waiting for that
    // many bytes.
    QTest::newRow("length too big") << BodyEnd::Length << AnswerBodyReader::MaxBody + 1 << QByteArray("x")
                                    << ReaderState::Unusable << QByteArray();
    // Three bytes, then hexadecimal A for ten with its extension ignored, then size 0 and the
    // blank line; NEXT lies beyond the body.
    QTest::newRow("chunks") << BodyEnd::Chunked << 0LL << QByteArray("3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\nNEXT")
                            << ReaderState::Done << QByteArray("NEXT");
    QTest::newRow("chunks, bare LF, trailer") << BodyEnd::Chunked << 0LL << QByteArray("2\nab\n0\nX: y\n\n") << ReaderState::Done
                                              << QByteArray();
    // The size 0 line does not end the body by itself: trailer lines may follow until a blank
    // line, which has not come.
    QTest::newRow("chunks, not ended") << BodyEnd::Chunked << 0LL << QByteArray("3\r\nabc\r\n0\r\n") << ReaderState::Reading
                                       << QByteArray();
    QTest::newRow("bad size") << BodyEnd::Chunked << 0LL << QByteArray("x\r\n") << ReaderState::Unusable << QByteArray();
    // The size said 3, so a line end is due where the X stands.
    QTest::newRow("no CR LF after data") << BodyEnd::Chunked << 0LL << QByteArray("3\r\nabcX\r\n") << ReaderState::Unusable
                                         << QByteArray();
    // Twenty F digits make 80 bits, more than a 64-bit size can hold.
    QTest::newRow("huge chunk") << BodyEnd::Chunked << 0LL << QByteArray("FFFFFFFFFFFFFFFFFFFF\r\n") << ReaderState::Unusable
                                << QByteArray();
    QTest::newRow("endless size line") << BodyEnd::Chunked << 0LL << QByteArray(AnswerBodyReader::MaxLine + 10, '1')
                                       << ReaderState::Unusable << QByteArray();
    // One byte is the body, which leaves MaxHeader + 1 bytes over, one more than the next header
    // may have.
    QTest::newRow("too much after the body") << BodyEnd::Length << 1LL << QByteArray(ProxyAnswer::MaxHeader + 2, 'x')
                                             << ReaderState::Unusable << QByteArray();
    // A body that ends with the connection leaves nothing to reuse, so there is no point in
    // reading it away.
    QTest::newRow("until close") << BodyEnd::Close << 0LL << QByteArray("x") << ReaderState::Unusable << QByteArray();
}

// The same result whatever the split: whole, and byte by byte.
void tst_AnswerBody::reader()
{
    QFETCH(BodyEnd, end);
    QFETCH(qint64, length);
    QFETCH(QByteArray, bytes);
    QFETCH(ReaderState, state);
    QFETCH(QByteArray, rest);
    AnswerBodyReader whole(end, length);
    QCOMPARE(whole.feed(bytes), state);
    QCOMPARE(whole.takeRest(), rest);

    // Feeding goes on after the outcome is settled: bytes after Done must collect in the rest, and
    // bytes after Unusable must not change the state.
    AnswerBodyReader single(end, length);
    for (char c : bytes)
        single.feed(QByteArray(1, c));
    QCOMPARE(single.state(), state);
    QCOMPARE(single.takeRest(), rest);
}

// A refusal other than 407 keeps its body too and quotes its status line. A status that is not a
// number makes the answer malformed, and then neither body nor fields are given out.
void tst_AnswerBody::refusedKeepsItsBody()
{
    ProxyAnswer a;
    QCOMPARE(a.feed("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\npage"), ProxyAnswer::State::Refused);
    QCOMPARE(a.takeRest(), QByteArray("page"));
    QCOMPARE(a.problem(), QByteArray("proxy answered \"HTTP/1.1 403 Forbidden\""));
    ProxyAnswer bad;
    QCOMPARE(bad.feed("HTTP/1.1 4x7 A\r\nX: y\r\n\r\npage"), ProxyAnswer::State::Malformed);
    QVERIFY(bad.takeRest().isEmpty());
    QVERIFY(bad.fieldValues("X").isEmpty());
}

QTEST_GUILESS_MAIN(tst_AnswerBody)
#include "tst_answerbody.moc"
