// What quorvel-relay -v prints for each event of a tunnel, driven through the
// signals of the engine it listens to, in the engine's order.
#include "TunnelRelay.h"
#include "VerboseReport.h"

#include <QStringList>
#include <QTest>

using Reason = TunnelRelay::Reason;

namespace {

// Failure texts below are built on this as well, and the expected lines hold it unchanged, the
// word proxy included.
const QString Proxy = QStringLiteral("proxy 127.0.0.1:3128");

// Raises the engine's signals, as TunnelRelay and the listener do.
class EngineSignals final : public QObject {
    Q_OBJECT
public:
    explicit EngineSignals(VerboseReport &report)
    {
        connect(this, &EngineSignals::clientAccepted, &report, &VerboseReport::clientAccepted);
        connect(this, &EngineSignals::tunnelUp, &report, &VerboseReport::tunnelUp);
        connect(this, &EngineSignals::proxyFailed, &report, &VerboseReport::proxyFailed);
        connect(this, &EngineSignals::ended, &report, &VerboseReport::ended);
    }

    // The end as TunnelRelay raises it.
    void end(Reason reason, const QString &message, qint64 clientToProxy, qint64 proxyToClient)
    {
        Q_EMIT ended(TunnelEnd{reason, message, clientToProxy, proxyToClient});
    }

Q_SIGNALS:
    void clientAccepted(const QString &address, quint16 port);
    void tunnelUp();
    void proxyFailed(const QString &message);
    void ended(const TunnelEnd &end);
};

// A report of a tunnel to host:22 whose lines are kept.
struct Rig {
    // The callback captures this, so a Rig must stay where it was built. The client's name is what
    // the end line puts after the second count, as in "44 to the client"; the stdio rows pass
    // "standard output" instead.
    explicit Rig(const QString &clientName = QStringLiteral("the client"),
                 const QString &destination = QStringLiteral("host:22"))
        : report(destination, Proxy, clientName, [this](const QString &line) { lines << line; }), engine(report)
    {
    }

    // The order of these members matters: lines must exist before the report's callback can append
    // to it, and the report before the engine connects to it.
    QStringList lines;
    VerboseReport report;
    EngineSignals engine;
};

} // namespace

// Each test raises signals by hand and compares whole lines, so a change of one word in the report
// fails here. A slot ending in _data fills the rows for the slot of the same name, which QTest
// then runs once per row.
class tst_VerboseReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneTunnelsLines();
    void endLines_data();
    void endLines();
    void acceptedAddresses_data();
    void acceptedAddresses();
    void destinationShownEscaped();
    void nothingOfOneClientReachesTheNext();
};

// A whole tunnel of the listener: three lines, one per event, nothing for
// the steps between them.
void tst_VerboseReport::oneTunnelsLines()
{
    Rig rig;
    Q_EMIT rig.engine.clientAccepted(QStringLiteral("127.0.0.1"), 53122);
    Q_EMIT rig.engine.tunnelUp();
    // With no message the reason stands alone in the brackets: "proxy closed", no colon after it.
    rig.engine.end(Reason::ProxyClosed, {}, 1234, 5678);
    QCOMPARE(rig.lines, (QStringList{QStringLiteral("client 127.0.0.1:53122 accepted"),
                                     QStringLiteral("tunnel to host:22 up through proxy 127.0.0.1:3128"),
                                     QStringLiteral("tunnel ended (proxy closed): 1234 bytes to the proxy, 5678 to the client")}));
}

// The words in the brackets can come from two places, and the rows vary them apart: proxyFailure
// is told before the end, empty meaning that the signal is not raised, and message comes with the
// end itself.
void tst_VerboseReport::endLines_data()
{
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<QString>("proxyFailure");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<QString>("message");
    // QTest wants the exact type of the column, so the rows write qint64(5); a bare 5 would be an
    // int and be rejected.
    QTest::addColumn<qint64>("clientToProxy");
    QTest::addColumn<qint64>("proxyToClient");
    QTest::addColumn<QString>("line");

    const QString client = QStringLiteral("the client");
    const QString output = QStringLiteral("standard output");
    const QString refused = Proxy + QStringLiteral(": Connection refused");
    QTest::newRow("client closed") << client << QString() << Reason::ClientClosed << QString() << qint64(5)
                                   << qint64(44) << "tunnel ended (client closed): 5 bytes to the proxy, 44 to the client";
    QTest::newRow("client connection broke")
        << client << QString() << Reason::ClientFailed << QStringLiteral("Connection reset by peer") << qint64(0)
        << qint64(0) << "tunnel ended (client connection broke: Connection reset by peer): 0 bytes to the proxy, 0 to the client";
    // A count of one takes the singular, "1 byte". Only the first count has a unit, so the second
    // never changes its wording.
    QTest::newRow("proxy closed, stdio") << output << QString() << Reason::ProxyClosed << QString() << qint64(1)
                                         << qint64(1) << "tunnel ended (proxy closed): 1 byte to the proxy, 1 to standard output";
    // A proxy stage's failure: the message comes with the end as well as before it.
    QTest::newRow("proxy refused the tunnel")
        << output << QStringLiteral("proxy answered \"HTTP/1.0 403 Forbidden\"") << Reason::ProxyFailed
        << QStringLiteral("proxy answered \"HTTP/1.0 403 Forbidden\"") << qint64(0) << qint64(0)
        << "tunnel ended (proxy failed: proxy answered \"HTTP/1.0 403 Forbidden\"): 0 bytes to the proxy, 0 to standard output";
    // The window's way: the client kept its connection and its error line, and
    // the end comes when it leaves, with no words of its own.
    QTest::newRow("client left after the proxy failed")
        << client << refused << Reason::ClientClosedAfterProxyFailure << QString() << qint64(0) << qint64(0)
        << "tunnel ended (proxy failed: proxy 127.0.0.1:3128: Connection refused): 0 bytes to the proxy, 0 to the client";
    QTest::newRow("half-close silence") << client << QString() << Reason::HalfCloseSilence << QString() << qint64(7)
                                        << qint64(0) << "tunnel ended (half-close silence): 7 bytes to the proxy, 0 to the client";
    QTest::newRow("stopped") << client << QString() << Reason::Stopped << QString() << qint64(2) << qint64(3)
                             << "tunnel ended (stopped): 2 bytes to the proxy, 3 to the client";
    // GivenUp has two wordings: without a message the line names the memory budget, with one, as
    // in the next row, the message follows a colon instead. Large counts are printed as plain
    // digits, without grouping.
    QTest::newRow("given up by the budget") << client << QString() << Reason::GivenUp << QString()
                                            << qint64(4194304) << qint64(9)
                                            << "tunnel ended (given up by the memory budget): 4194304 bytes to the proxy, 9 to the client";
    QTest::newRow("given up on a stalled drain")
        << output << QString() << Reason::GivenUp << QStringLiteral("standard output took nothing for 60 s") << qint64(3)
        << qint64(4) << "tunnel ended (given up: standard output took nothing for 60 s): 3 bytes to the proxy, 4 to standard output";
    QTest::newRow("program ending") << client << QString() << Reason::ProgramEnding << QString() << qint64(5)
                                    << qint64(5) << "tunnel ended (program ending): 5 bytes to the proxy, 5 to the client";
}

// Each reason of the engine in a user's words, with the bytes of each way.
void tst_VerboseReport::endLines()
{
    QFETCH(QString, clientName);
    QFETCH(QString, proxyFailure);
    QFETCH(Reason, reason);
    QFETCH(QString, message);
    QFETCH(qint64, clientToProxy);
    QFETCH(qint64, proxyToClient);
    QFETCH(QString, line);
    Rig rig(clientName);
    // It has to come before the end: when the client leaves later, the end's message is empty and
    // the report can know the failure from this signal alone.
    if (!proxyFailure.isEmpty())
        Q_EMIT rig.engine.proxyFailed(proxyFailure);
    rig.engine.end(reason, message, clientToProxy, proxyToClient);
    // A list of exactly one line also shows that proxyFailed prints nothing itself, and that the
    // two end signals make one line together.
    QCOMPARE(rig.lines, QStringList{line});
}

void tst_VerboseReport::acceptedAddresses_data()
{
    // A bare literal may fill a QString column, since QTest converts it; the port has no such help
    // and needs its quint16 cast.
    QTest::addColumn<QString>("address");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("line");
    QTest::newRow("IPv4") << "127.0.0.1" << quint16(53122) << "client 127.0.0.1:53122 accepted";
    // Without brackets the colon before the port could not be told from those of the address:
    // "::1:1" is itself a valid address.
    QTest::newRow("IPv6 in brackets") << "::1" << quint16(1) << "client [::1]:1 accepted";
    // Whatever the text, nothing a terminal acts on reaches it.
    QTest::newRow("escaped") << "a\x1b[2Jb" << quint16(65535) << "client a\\x1b[2Jb:65535 accepted";
}

void tst_VerboseReport::acceptedAddresses()
{
    QFETCH(QString, address);
    QFETCH(quint16, port);
    QFETCH(QString, line);
    Rig rig;
    // The accepted line does not wait for the tunnel's fate: neither tunnelUp nor an end is raised
    // here.
    Q_EMIT rig.engine.clientAccepted(address, port);
    QCOMPARE(rig.lines, QStringList{line});
}

// A raw carriage return would send the cursor back to the start of the line, and the rest would
// overwrite it. The expected text holds a backslash and an r, two visible characters.
void tst_VerboseReport::destinationShownEscaped()
{
    Rig rig(QStringLiteral("the client"), QStringLiteral("ho\rst:22"));
    Q_EMIT rig.engine.tunnelUp();
    QCOMPARE(rig.lines, QStringList{QStringLiteral("tunnel to ho\\rst:22 up through proxy 127.0.0.1:3128")});
}

// The listener serves client after client: a failure told in one tunnel, or
// the words of its end, never reach the line of the next.
void tst_VerboseReport::nothingOfOneClientReachesTheNext()
{
    Rig rig;
    Q_EMIT rig.engine.clientAccepted(QStringLiteral("127.0.0.1"), 40000);
    Q_EMIT rig.engine.proxyFailed(Proxy + QStringLiteral(": Connection refused"));
    rig.engine.end(Reason::ClientClosedAfterProxyFailure, {}, 0, 0);
    Q_EMIT rig.engine.clientAccepted(QStringLiteral("127.0.0.1"), 40001);
    rig.engine.end(Reason::ClientFailed, QStringLiteral("Broken pipe"), 0, 0);
    Q_EMIT rig.engine.clientAccepted(QStringLiteral("127.0.0.1"), 40002);
    Q_EMIT rig.engine.tunnelUp();
    rig.engine.end(Reason::ClientClosedAfterProxyFailure, {}, 0, 0);
    QCOMPARE(rig.lines.size(), 7);
    QCOMPARE(rig.lines.at(1), QStringLiteral("tunnel ended (proxy failed: proxy 127.0.0.1:3128: Connection refused): "
                                             "0 bytes to the proxy, 0 to the client"));
    QCOMPARE(rig.lines.at(3),
             QStringLiteral("tunnel ended (client connection broke: Broken pipe): 0 bytes to the proxy, 0 to the client"));
    QCOMPARE(rig.lines.at(6), QStringLiteral("tunnel ended (proxy failed): 0 bytes to the proxy, 0 to the client"));
}

// Signals and strings need no window, so a QCoreApplication is enough and no display is required.
QTEST_GUILESS_MAIN(tst_VerboseReport)
#include "tst_verbosereport.moc"
