// The traffic log on a real tunnel: the whole file after a tunnel through
// tinyproxy, and a symbolic link planted where the file goes.
#include "DestinationServer.h"
#include "LogEntries.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "SessionHarness.h"
#include "TinyproxyFixture.h"
#include "TrafficLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int Wait = 10000;

QByteArray show(const QByteArray &bytes)
{
    return bytes.size() > 300 ? bytes.left(300).toPercentEncoding() + "..." : bytes.toPercentEncoding();
}

} // namespace

class tst_FaultLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wholeFileAfterATunnelThroughTinyproxy();
    void symbolicLinkIsNotFollowed_data();
    void symbolicLinkIsNotFollowed();
};

// One tunnel through tinyproxy, ended by the destination: afterwards the file
// is nothing but well-formed entries, in order: the connection line, the start
// with the fixed clock, every client chunk and every proxy chunk (tinyproxy's
// answer first) exactly as relayed, and the stop last.
void tst_FaultLog::wholeFileAfterATunnelThroughTinyproxy()
{
    TinyproxyFixture tinyproxy;
    QUORVEL_START_TINYPROXY(tinyproxy);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("debug.log"));
    TrafficLog log(path);
    log.setClock([] { return QDateTime(QDate(2004, 5, 17), QTime(22, 15, 0)); });
    log.setLocale(QLocale(QLocale::German, QLocale::Germany));
    QSignalSpy failures(&log, &TrafficLog::writeFailed);

    SessionHarness h;
    DestinationServer echo(DestinationServer::Mode::Echo);
    h.settings.proxyPort = QString::number(tinyproxy.port());
    h.settings.destPort = QString::number(echo.port());
    h.session.setLog(&log);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    QTRY_VERIFY_WITH_TIMEOUT(client->received().contains("\r\n\r\n"), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(echo.connectionCount(), 1, Wait);

    const QList<QByteArray> chunks = {
        QByteArray("SSH-2.0-client\r\n"),
        Payload::allByteValues(),
        QByteArray("a line\r\n\r\n"),
        Payload::pseudoRandom(300 * 1024, 3).replace("\r\n", "\n\n"),
    };
    QByteArray sent;
    for (const QByteArray &chunk : chunks) {
        client->write(chunk);
        sent += chunk;
        QTRY_VERIFY_WITH_TIMEOUT(client->received().endsWith(sent), Wait);
    }
    echo.connection(0)->closeGracefully();
    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(Payload::fileContent(path).contains("**** DEBUG STOPPED "), Wait);
    client->closeGracefully();

    const QByteArray file = Payload::fileContent(path);
    const LogEntries parsed = LogEntries::parse(file);
    QVERIFY2(parsed.problem.isEmpty(), parsed.problem.constData());
    QVERIFY(parsed.entries.size() >= 5);

    const LogEntry &first = parsed.entries.first();
    QCOMPARE(first.kind, LogEntry::Kind::Connection);
    const QRegularExpression connectionLine(QStringLiteral("^[^\\r\\n]* \\[127\\.0\\.0\\.1\\] <> ID: (0|-?[1-9][0-9]*)$"));
    QVERIFY2(connectionLine.match(QString::fromLatin1(first.text)).hasMatch(), first.text.constData());
    QCOMPARE(parsed.entries[1].kind, LogEntry::Kind::Started);
    QCOMPARE(parsed.entries[1].text, QByteArray("17.05.04/22:15:00 ****"));
    QCOMPARE(parsed.entries.last().kind, LogEntry::Kind::Stopped);
    QCOMPARE(parsed.entries.last().text, QByteArray("17.05.04/22:15:00 ****"));
    QCOMPARE(parsed.count(LogEntry::Kind::Connection), 1);
    QCOMPARE(parsed.count(LogEntry::Kind::Started), 1);
    QCOMPARE(parsed.count(LogEntry::Kind::Stopped), 1);
    // The first proxy chunk holds tinyproxy's answer, which the client got right after the greeting.
    QCOMPARE(parsed.entries[2].kind, LogEntry::Kind::Server);
    QVERIFY(parsed.entries[2].text.startsWith("HTTP/1.0 200"));

    const QByteArray fromProxy = client->received().mid(SessionHarness::greeting().size());
    QCOMPARE(Payload::firstDifference(parsed.joined(LogEntry::Kind::Client), sent), qsizetype(-1));
    QCOMPARE(Payload::firstDifference(parsed.joined(LogEntry::Kind::Server), fromProxy), qsizetype(-1));

    // Nothing but these entries: written out again they give the file byte for byte.
    QByteArray rebuilt;
    const QByteArray labels[] = {"Connection request from ", "**** DEBUG STARTED ", "CLIENT> ", "SERVER> ",
                                 "**** DEBUG STOPPED "};
    for (const LogEntry &e : parsed.entries)
        rebuilt += labels[int(e.kind)] + e.text + "\r\n";
    QCOMPARE(Payload::firstDifference(rebuilt, file), qsizetype(-1));
    QCOMPARE(log.bytesWritten(), qint64(file.size()));
    QCOMPARE(QFileInfo(path).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(failures.size(), 0);
}

void tst_FaultLog::symbolicLinkIsNotFollowed_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to an existing file") << true;
    QTest::newRow("dangling link") << false;
}

// A link planted where debug.log goes is never written through: the target
// stays as it was (or does not come into being), the failure is reported once
// naming the path, and the relay goes on relaying.
void tst_FaultLog::symbolicLinkIsNotFollowed()
{
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QString path = dir.filePath(QStringLiteral("debug.log"));
    if (targetExists) {
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("not the log\n");
    }
    QVERIFY(QFile::link(target, path));
    TrafficLog log(path);
    QSignalSpy failures(&log, &TrafficLog::writeFailed);

    SessionHarness h;
    DestinationServer echo(DestinationServer::Mode::Echo);
    h.settings.destPort = QString::number(echo.port());
    h.session.setLog(&log);
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    const QByteArray head = SessionHarness::greeting() + h.proxy.script().answer;
    QTRY_COMPARE_WITH_TIMEOUT(client->received(), head, Wait);
    for (int i = 0; i < 5; ++i) {
        const QByteArray chunk = Payload::pseudoRandom(1000 + i, quint32(i + 20));
        const qsizetype before = client->received().size();
        client->write(chunk);
        QTRY_COMPARE_WITH_TIMEOUT(show(client->received().mid(before)), show(chunk), Wait);
    }

    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().at(0).toString(), path);
    const QString reason = failures.first().at(1).toString();
    QVERIFY2(reason.contains(QLatin1String("symbolic link")), qPrintable(reason));
    QVERIFY(QFileInfo(path).isSymLink());
    if (targetExists)
        QCOMPARE(Payload::fileContent(target), QByteArray("not the log\n"));
    else
        QVERIFY(!QFileInfo::exists(target));
}

QTEST_GUILESS_MAIN(tst_FaultLog)
#include "tst_fault_log.moc"
