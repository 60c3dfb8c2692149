// The proxy's answer as quorvel-relay --stdio reads it: arriving in any
// split, refused or malformed as soon as that shows, and capped.
#include "ProxyAnswer.h"

#include <QTest>

using State = ProxyAnswer::State;
// The "state" column holds this enum, and test data travels through QVariant, which needs the type
// known to the metatype system.
Q_DECLARE_METATYPE(ProxyAnswer::State)

class tst_ProxyAnswer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
    void everySplitGivesTheSame();
    void headerIsCapped();
    void interimAnswersAreCapped();
    void closedEarly();
};

// Each row is one whole answer, fed in a single call. The "rest" column is compared only for rows
// that end Accepted, the "problem" column for every row, so an accepted answer must leave it
// empty.
void tst_ProxyAnswer::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<State>("state");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("problem");

    QTest::newRow("tinyproxy's 200") << QByteArray("HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n")
                                     << State::Accepted << QByteArray() << QByteArray();
    QTest::newRow("200 and the destination's first bytes")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\nSSH-2.0-OpenSSH_9.2\r\n") << State::Accepted
        << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << QByteArray();
    QTest::newRow("bare line ends") << QByteArray("HTTP/1.0 200 OK\n\nrest") << State::Accepted << QByteArray("rest")
                                    << QByteArray();
    QTest::newRow("no reason phrase") << QByteArray("HTTP/1.0 200\r\n\r\n") << State::Accepted << QByteArray()
                                      << QByteArray();
    // The message quotes the status line alone, without the fields or the body after it.
    QTest::newRow("403") << QByteArray("HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<html>...")
                         << State::Refused << QByteArray() << QByteArray("proxy answered \"HTTP/1.0 403 Forbidden\"");
    QTest::newRow("407") << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n") << State::Refused
                         << QByteArray() << QByteArray("proxy answered \"HTTP/1.1 407 Proxy Authentication Required\"");
    // Being a 2xx is not enough to open the tunnel: this one counts as a refusal.
    QTest::newRow("other 2xx") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << State::Refused << QByteArray()
                               << QByteArray("proxy answered \"HTTP/1.1 204 No Content\"");
    // There is no empty line here: the first complete line is enough to call the answer malformed,
    // without waiting for a header end that may never come.
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << State::Malformed << QByteArray()
                              << QByteArray("proxy's answer is not HTTP: \"SSH-2.0-OpenSSH_9.2\"");
    QTest::newRow("lower case") << QByteArray("http/1.0 200 OK\r\n\r\n") << State::Malformed << QByteArray()
                                << QByteArray("proxy's answer is not HTTP: \"http/1.0 200 OK\"");
    QTest::newRow("status not digits") << QByteArray("HTTP/1.0 2x0 OK\r\n\r\n") << State::Malformed << QByteArray()
                                       << QByteArray("proxy's answer is not HTTP: \"HTTP/1.0 2x0 OK\"");
    // The first three digits read 200, so the status must be checked for ending there too.
    QTest::newRow("four-digit status") << QByteArray("HTTP/1.0 2000 OK\r\n\r\n") << State::Malformed << QByteArray()
                                       << QByteArray("proxy's answer is not HTTP: \"HTTP/1.0 2000 OK\"");
    // The rest starts after the 200's empty line, not after the interim answer's.
    QTest::newRow("100 Continue before the 200 is skipped")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nSSH") << State::Accepted << QByteArray("SSH")
        << QByteArray();
    // An interim answer is skipped up to its own empty line, fields included, and the problem
    // quotes the final status line.
    QTest::newRow("several interim answers, fields and all")
        << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                      "HTTP/1.1 407 Auth\r\n\r\n")
        << State::Refused << QByteArray() << QByteArray("proxy answered \"HTTP/1.1 407 Auth\"");
    QTest::newRow("101 is an answer, not an interim one")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n") << State::Refused << QByteArray()
        << QByteArray("proxy answered \"HTTP/1.1 101 Switching Protocols\"");
    // What follows an interim answer is checked as strictly as a first line.
    QTest::newRow("an interim answer, then no HTTP")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nSSH-2.0-x\r\n") << State::Malformed << QByteArray()
        << QByteArray("proxy's answer is not HTTP: \"SSH-2.0-x\"");
    // The expected text holds a backslash, an x and two hex digits in place of the escape byte.
    QTest::newRow("control bytes are shown, not printed")
        << QByteArray("HTTP/1.0 502 Bad\x1b[2J\r\n\r\n") << State::Refused << QByteArray()
        << QByteArray("proxy answered \"HTTP/1.0 502 Bad\\x1b[2J\"");
}

void tst_ProxyAnswer::answers()
{
    QFETCH(QByteArray, answer);
    ProxyAnswer a;
    QTEST(a.feed(answer), "state");
    QTEST(a.problem(), "problem");
    // Only an accepted answer has bytes that belong to the destination.
    if (a.state() == State::Accepted)
        QTEST(a.takeRest(), "rest");
}

// The empty line may straddle any two chunks, down to single bytes. Once the
// answer is accepted, the bytes after it are the destination's (the tunnel
// passes later chunks on without the parser).
void tst_ProxyAnswer::everySplitGivesTheSame()
{
    const QByteArray answer("HTTP/1.0 200 Connection established\r\n\r\nDATA");
    // The header is 39 bytes of the 43. A cut at 38 leaves the last line feed to the second chunk;
    // a cut at 41 accepts at once with "DA" as the rest, and "TA" is added here as the tunnel
    // would.
    for (qsizetype cut = 1; cut < answer.size(); ++cut) {
        ProxyAnswer a;
        QByteArray got;
        if (a.feed(answer.left(cut)) == State::Accepted) {
            got = a.takeRest() + answer.mid(cut);
        } else {
            QCOMPARE(a.feed(answer.mid(cut)), State::Accepted);
            got = a.takeRest();
        }
        QCOMPARE(got, QByteArray("DATA"));
    }
    ProxyAnswer bytewise;
    QByteArray got;
    for (char c : answer) {
        // The state is asked before feeding, so the four bytes of DATA go past the parser once the
        // 39th byte has completed the header.
        if (bytewise.state() == State::Accepted)
            got += c;
        else if (bytewise.feed(QByteArray(1, c)) == State::Accepted)
            got += bytewise.takeRest();
    }
    QCOMPARE(got, QByteArray("DATA"));
}

void tst_ProxyAnswer::headerIsCapped()
{
    ProxyAnswer a;
    QCOMPARE(a.feed("HTTP/1.0 200 OK\r\n"), State::Incomplete);
    const QByteArray header = "X-Filler: " + QByteArray(1000, 'x') + "\r\n";
    State s = State::Incomplete;
    // The status line is 17 bytes and each field 1012, so 16 fields make 16209 bytes and the 17th
    // passes 16384. The limit of 20 ends the loop even if no cap applies.
    for (int i = 0; i < 20 && s == State::Incomplete; ++i)
        s = a.feed(header);
    QCOMPARE(s, State::Malformed);
    QVERIFY2(a.problem().startsWith("proxy's answer has no end within 16384 bytes"), a.problem().constData());
}

// Endless interim answers end like an endless header: refused at the cap.
void tst_ProxyAnswer::interimAnswersAreCapped()
{
    ProxyAnswer a;
    State s = State::Incomplete;
    int fed = 0;
    // The increment runs after the failing feed too, so fed counts every answer given to the
    // parser.
    for (; fed < 2000 && s == State::Incomplete; ++fed)
        s = a.feed("HTTP/1.1 100 Continue\r\n\r\n");
    QCOMPARE(s, State::Malformed);
    QVERIFY2(a.problem().startsWith("proxy's answer has no end within 16384 bytes"), a.problem().constData());
    // At 25 bytes an answer, 655 of them are 16375 bytes and the 656th makes 16400: the parser may
    // go past the cap by no more than the answer that crosses it.
    QVERIFY(fed * 25 <= ProxyAnswer::MaxHeader + 25);
    // In one piece, the 200 after them, the same.
    ProxyAnswer whole;
    QByteArray many;
    // These 25000 bytes are over the cap before the 200 begins, so the count must run on across
    // interim answers within one call as well.
    for (int i = 0; i < 1000; ++i)
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    QCOMPARE(whole.feed(many + "HTTP/1.1 200 OK\r\n\r\n"), State::Malformed);
}

void tst_ProxyAnswer::closedEarly()
{
    ProxyAnswer none;
    // Nothing was fed, which gets a message of its own.
    QCOMPARE(none.problemAtEnd(), QByteArray("proxy closed the connection without answering"));
    ProxyAnswer part;
    QCOMPARE(part.feed("HTTP/1.0 200 Conn"), State::Incomplete);
    // The line has no end yet, and what came of it is still quoted.
    QCOMPARE(part.problemAtEnd(), QByteArray("proxy closed the connection in the middle of its answer \"HTTP/1.0 200 Conn\""));
}

// A core application is enough, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_ProxyAnswer)
#include "tst_proxyanswer.moc"
