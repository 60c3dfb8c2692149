// The window's proxy stage on its own: the status line decides whether the
// proxy's answer is passed on as it came or a 407 is answered, whatever
// pieces the answer arrives in.
#include "FixedCredentialSource.h"
#include "WindowProxyStage.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QByteArray FirstRequest = "CONNECT dest.test:22 HTTP/1.0\r\n\r\n";
const QByteArray Challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"staff\"\r\n"
                             "Content-Length: 4\r\n\r\nbody";

struct Stage {
    WindowProxyStage stage;
    QSignalSpy established{&stage, &ProxyHandshake::established};
    QSignalSpy failed{&stage, &ProxyHandshake::failed};
    QSignalSpy sent{&stage, &ProxyHandshake::sendRequest};
    QSignalSpy reconnected{&stage, &ProxyHandshake::reconnectAndSend};

    Stage()
        : stage([] { return WindowProxyStage::Target{"dest.test", "22", "proxy.test", 3128}; },
                QStringLiteral("proxy proxy.test:3128"),
                std::make_unique<FixedCredentialSource>(ProxyCredentials("alice", "s3cret")))
    {
    }
    // Feeds the answer in pieces of the given size (0: whole).
    void feed(const QByteArray &answer, int piece)
    {
        if (piece == 0) {
            stage.takeProxyData(answer);
            return;
        }
        for (qsizetype at = 0; at < answer.size(); at += piece)
            stage.takeProxyData(answer.mid(at, piece));
    }
};

} // namespace

class TestWindowProxyStage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstRequestIsTheWindowsOwn();
    void passedOnAsItCame_data();
    void passedOnAsItCame();
    void a407IsAnsweredNotPassedOn_data();
    void a407IsAnsweredNotPassedOn();
    void proxyEndBeforeAStatusLinePassesOnWhatCame();
};

void TestWindowProxyStage::firstRequestIsTheWindowsOwn()
{
    Stage s;
    QCOMPARE(s.stage.firstRequest(), FirstRequest);
}

void TestWindowProxyStage::passedOnAsItCame_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("piece");
    QTest::addColumn<QByteArray>("passedOn");
    const QByteArray ok = "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\nSSH-2.0-server\r\n";
    QTest::newRow("200 whole") << ok << 0 << ok;
    QTest::newRow("200 a byte at a time: decided at the status line's end")
        << ok << 1 << QByteArray("HTTP/1.0 200 Connection established\r\n");
    QTest::newRow("403 passed on as ever") << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\nno") << 0
                                          << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\nno");
    QTest::newRow("not HTTP at all") << QByteArray("SSH-2.0-x\r\n") << 0 << QByteArray("SSH-2.0-x\r\n");
    QTest::newRow("4070 is not 407") << QByteArray("HTTP/1.1 4070 x\r\n") << 0 << QByteArray("HTTP/1.1 4070 x\r\n");
    QTest::newRow("bare LF line end") << QByteArray("HTTP/1.0 502 Bad\nx") << 0 << QByteArray("HTTP/1.0 502 Bad\nx");
    const QByteArray endless(WindowProxyStage::StatusLineLimit + 1, 'x');
    QTest::newRow("no line end within the limit") << endless << 0 << endless;
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    QTest::newRow("interim, then 200") << interim << 0 << interim;
}

void TestWindowProxyStage::passedOnAsItCame()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, piece);
    QFETCH(QByteArray, passedOn);
    Stage s;
    s.stage.firstRequest();
    s.feed(answer, piece);
    QCOMPARE(s.established.size(), 1);
    QCOMPARE(s.established[0][0].toByteArray(), passedOn);
    QCOMPARE(s.established[0][1].toByteArray(), QByteArray());
    QCOMPARE(s.failed.size(), 0);
    QCOMPARE(s.sent.size() + s.reconnected.size(), 0);
}

void TestWindowProxyStage::a407IsAnsweredNotPassedOn_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("piece");
    QTest::newRow("whole") << Challenge << 0;
    QTest::newRow("a byte at a time") << Challenge << 1;
    QTest::newRow("after an interim answer") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") + Challenge << 0;
}

void TestWindowProxyStage::a407IsAnsweredNotPassedOn()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, piece);
    Stage s;
    s.stage.firstRequest();
    s.feed(answer, piece);
    QCOMPARE(s.established.size(), 0);
    QCOMPARE(s.failed.size(), 0);
    // The answer on the same connection: Basic with the source's credentials.
    QCOMPARE(s.sent.size(), 1);
    const QByteArray leg = s.sent[0][0].toByteArray();
    QVERIFY2(leg.startsWith("CONNECT dest.test:22 HTTP/1.1\r\nHost: dest.test:22\r\n"), leg.constData());
    QVERIFY2(leg.contains("Proxy-Authorization: Basic " + QByteArray("alice:s3cret").toBase64() + "\r\n"),
             leg.constData());

    // Its 200 ends the handshake: only the accepting answer goes on.
    s.stage.takeProxyData("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n");
    QCOMPARE(s.established.size(), 1);
    QCOMPARE(s.established[0][0].toByteArray(), QByteArray("HTTP/1.1 200 Connection established\r\n\r\n"));
    QCOMPARE(s.established[0][1].toByteArray(), QByteArray("SSH-2.0-x\r\n"));
}

void TestWindowProxyStage::proxyEndBeforeAStatusLinePassesOnWhatCame()
{
    Stage s;
    s.stage.firstRequest();
    s.stage.takeProxyData("HTTP/1.0 20");
    s.stage.takeProxyEnd();
    QCOMPARE(s.established.size(), 1);
    QCOMPARE(s.established[0][0].toByteArray(), QByteArray("HTTP/1.0 20"));
    QCOMPARE(s.failed.size(), 0);
}

QTEST_MAIN(TestWindowProxyStage)
#include "tst_windowproxystage.moc"
