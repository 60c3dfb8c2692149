// A client that is slow but alive: the destination sends 6 MiB and closes,
// while the client pauses for longer than any limit of the relay before it
// reads (a pager, a suspended process). Its kernel still acknowledges (also
// the keepalive probes that come meanwhile), so nothing may be given up on:
// it gets every byte and then an orderly end. The relay runs on limits of a
// few hundred milliseconds, so the pause is seconds, not minutes.
#include "DestinationServer.h"
#include "LoopbackSocket.h"
#include "Payload.h"
#include "SessionHarness.h"
#include "TimeLimits.h"

#include <QTest>

#include <cerrno>

namespace {

constexpr int Wait = 10000;
constexpr qsizetype ReplySize = 6 * 1024 * 1024 + 118;

TimeLimits shortLimits()
{
    TimeLimits limits;
    limits.halfCloseSilence = 300;
    limits.drainStall = 300;
    limits.stalledAfter = 200;
    limits.progressCheck = 50;
    limits.lingerCheck = 200;
    // A peer that answers no probe is given up after 1 + 2 * 1 s.
    limits.keepAliveIdle = 1000;
    limits.keepAliveInterval = 1000;
    limits.keepAliveProbes = 2;
    return limits;
}

// Longer than the relay ever waits for a peer that takes nothing, or answers
// no keepalive probe, under shortLimits().
constexpr int Pause = 4000;

} // namespace

class tst_FaultSlowReader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pausedClientGetsEverything();
};

void tst_FaultSlowReader::pausedClientGetsEverything()
{
    const QByteArray reply = Payload::pseudoRandom(ReplySize, 65);
    DestinationServer destination(DestinationServer::Mode::SendThenClose, reply);
    SessionHarness h;
    h.session.setTimeLimits(shortLimits());
    h.settings.destPort = QString::number(destination.port());
    QCOMPARE(h.startListening(), QString());
    LoopbackSocket *client = h.connectClient();
    client->setReadingPaused(true);
    // The proxy side has closed behind the reply, so the relay's end of this
    // client is under way, with most of the reply still to go.
    QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(h.listenPort), Wait);
    QTest::qWait(Pause);

    client->setReadingPaused(false);
    QTRY_VERIFY_WITH_TIMEOUT(client->peerEnded() || client->isClosed(), Wait);
    const QByteArray expected = SessionHarness::greeting() + h.proxy.script().answer + reply;
    QVERIFY2(client->error() == 0, qPrintable(QStringLiteral("the client got %1 of %2 bytes, then: %3")
                                                  .arg(client->received().size())
                                                  .arg(expected.size())
                                                  .arg(QString::fromLocal8Bit(strerror(client->error())))));
    QCOMPARE(client->received().size(), expected.size());
    QCOMPARE(Payload::firstDifference(client->received(), expected), qsizetype(-1));
}

QTEST_GUILESS_MAIN(tst_FaultSlowReader)
#include "tst_fault_slowreader.moc"
