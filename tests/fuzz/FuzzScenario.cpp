/*
 * Plays one fuzzer input as a string of one-byte actions against a TunnelSession that sits on two
 * scripted sockets, one for the client and one for the proxy, and aborts at the first broken rule.
 * The run loop raises pending failures, plays an action and then checks the whole state, while
 * observers on the sockets and the log check the order of steps inside the session's handlers.
 * Both kinds of check share the list of pairs, whose last entry holds what the current client and
 * proxy must have received so far. Expected bytes and the flags that permit an operation therefore
 * have to be set before the event that makes the session act. Connections that outlive the proxy's
 * end move to a second list with its own checks.
 */
#include "FuzzScenario.h"

#include "FuzzJournal.h"
#include "TunnelMessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Each log moment among the recent steps, in the words of the socket steps around it.
void noteMoment(const RecordingLog::Report &report)
{
    using Moment = RecordingLog::Moment;
    // Data moments leave just their size in the journal, so a long run of chunks stays cheap to
    // record.
    switch (report.moment) {
    case Moment::ClientAccepted:
        FuzzJournal::note("Log", "clientAccepted", report.requestId);
        break;
    case Moment::TunnelStarted:
        FuzzJournal::note("Log", "tunnelStarted");
        break;
    case Moment::ClientData:
        FuzzJournal::note("Log", "clientData", report.chunk.size());
        break;
    case Moment::ServerData:
        FuzzJournal::note("Log", "serverData", report.chunk.size());
        break;
    case Moment::TunnelStopped:
        FuzzJournal::note("Log", "tunnelStopped");
        break;
    }
}

using Op = ScriptedEventSocket::Op;
using State = ScriptedEventSocket::State;
constexpr qint64 HighWaterMark = TunnelSession::HighWaterMark;
constexpr qint64 LowWaterMark = TunnelSession::LowWaterMark;

// Picks entry arg of a table of n: a digit by its value, any other byte by its number.
std::size_t pick(std::uint8_t arg, std::size_t n)
{
    // With n = 6 the digit '7' gives 7 % 6 = 1, and the letter 'a', whose value is 97, gives 97 %
    // 6 = 1 as well.
    if (arg >= '0' && arg <= '9')
        return std::size_t(arg - '0') % n;
    return std::size_t(arg) % n;
}

// Digits are looked up before the byte rule, so '5' means 65536 bytes and not 54. Other bytes
// below 0xf8 give their value plus one, from 1 to 248, so a missing argument, read as 0, still
// sends one byte.
qint64 chunkSize(std::uint8_t arg)
{
    static constexpr std::array<qint64, 10> byDigit{1, 10, 100, 1000, 4096, 65536, 262144, 1048576, 3, 1460};
    static constexpr std::array<qint64, 8> large{1460, 4095, 4096, 16384, 65536, 262144, 524288, 1048576};
    if (arg >= '0' && arg <= '9')
        return byDigit[arg - '0'];
    // Large chunks are few: they cost time, and a handful of them already
    // fills any queue past its high-water mark.
    if (arg < 0xf8)
        return qint64(arg) + 1;
    // The bytes 0xf8 to 0xff end in the three bits 0 to 7: 0xf8 gives 1460 and 0xff gives 1048576.
    return large[arg & 7];
}

qint64 drainLevel(std::uint8_t arg)
{
    // The levels lie on and just above both marks, because pausing and resuming turn on which side
    // of a mark the queue stands. The digit '2' gives LowWaterMark + 1, where a paused peer may
    // still stay paused.
    static constexpr std::array<qint64, 5> levels{0, LowWaterMark, LowWaterMark + 1, HighWaterMark, HighWaterMark + 1};
    return levels[pick(arg, levels.size())];
}

// Listen texts with the port each stands for (0: not a port).
struct ListenText {
    const char16_t *text;
    int port;
};
// The port is what the session must make of the text: surrounding blanks and leading zeros are
// accepted, while signs, exponents, hex, non-ASCII digits and values past 65535 are not. Digits
// reach the first ten entries; the rest need another byte, such as ':' (58 % 16 = 10) for "+80".
constexpr std::array<ListenText, 16> listenTexts{{
    {u"1080", 1080},
    {u" 1080 ", 1080},
    {u"080", 80},
    {u"65535", 65535},
    {u"1", 1},
    {u"", 0},
    {u"abc", 0},
    {u"0", 0},
    {u"65536", 0},
    {u"-1", 0},
    {u"+80", 0},
    {u"1e3", 0},
    {u"0x50", 0},
    {u"\u0661\u0660\u0668\u0660", 0},
    {u"99999999999999999999", 0},
    {u"10 80", 0},
}};

struct ErrorCase {
    qint16 number;
    const char16_t *description;
};
// Number and description go both into the raised error and into the report the client is expected
// to get, so extreme numbers, line breaks and non-Latin text are compared byte for byte too.
constexpr std::array<ErrorCase, 9> errorCases{{
    {10061, u"Connection refused"},
    {10060, u"Connection timed out"},
    {11001, u"Host not found"},
    {10054, u"Connection reset by peer"},
    {10053, u"Software caused connection abort"},
    {0, u""},
    {-1, u"two\r\nlines"},
    {-32768, u"Z\u00fcrich \u00e4"},
    {32767, u"\u65e5\u672c \u20ac"},
}};

struct FieldPair {
    const char16_t *host;
    const char16_t *port;
};
// These are stored untrimmed and unvalidated, since connectTo must receive them exactly as typed,
// blanks included.
constexpr std::array<FieldPair, 6> proxyFields{{
    {u"proxy.invalid", u"3128"},
    {u"", u"3128"},
    {u"proxy.invalid", u""},
    {u"proxy.invalid", u"x"},
    {u"proxy.invalid", u"70000"},
    {u" proxy.invalid ", u" 3128 "},
}};
// Used for the CONNECT request, whose expected text is computed from whatever these fields hold at
// the moment the proxy connection comes up.
constexpr std::array<FieldPair, 6> destFields{{
    {u"dest.invalid", u"443"},
    {u"", u""},
    {u" spaced host ", u" 22 "},
    {u"192.0.2.7", u"443"},
    {u"Z\u00fcrich.invalid", u"\u65e5\u672c"},
    {u"::1", u"65536"},
}};

QString text(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Bytes with no short period, so that a lost, doubled or reordered piece of a
// stream never lines up with what was expected there.
const QByteArray &pattern()
{
    // Built once per process and then shared, so chunks may point straight into it. It is 1021
    // bytes longer than 4 MiB: after a wrap, chunks of power-of-two size start at other places
    // than in the first pass.
    static const QByteArray bytes = [] {
        QByteArray b((1 << 22) + 1021, Qt::Uninitialized);
        // The start value must not be zero: shifts and exclusive-ors of zero stay zero, and the
        // pattern would be all zero bytes.
        quint64 x = 0x9e3779b97f4a7c15ull;
        for (char &c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = char(x >> 56);
        }
        return b;
    }();
    return bytes;
}

} // namespace

FuzzScenario::FuzzScenario(const QString &logDirectory, const std::uint8_t *data, std::size_t size)
    : m_data(data), m_size(size)
{
    // The journal is static and outlives a scenario, so steps of the previous input would
    // otherwise show up in this one's failure report.
    FuzzJournal::clear();
    // The moment is noted before it is checked, so that it is in the journal when the check itself
    // aborts.
    m_sink.setCheck([this](const RecordingLog::Report &report) {
        noteMoment(report);
        checkMoment(report);
    });
    // The marker counts at the very start alone; a '+' further on is an action byte like any
    // other. Logs are set up before the session exists, so they see its first moment.
    if (m_size > 0 && m_data[0] == '+') {
        m_withLogs = true;
        m_pos = 1;
        setUpLogs(logDirectory);
    }

    // The session takes both sockets over as its children at once.
    m_in = new ScriptedEventSocket("In");
    m_out = new ScriptedEventSocket("Out");
    for (ScriptedEventSocket *socket : {m_in, m_out})
        socket->makeStrict(&FuzzJournal::note, &FuzzJournal::check);
    m_in->setPeer(QLatin1String(ScriptedEventSocket::PeerAddress), QLatin1String(ScriptedEventSocket::PeerAddress));
    // H and h edit m_settings in place while the session runs, and the checks compare against its
    // values at the time of the connection.
    m_session = std::make_unique<TunnelSession>(m_settings, &m_sink, m_in->asWinsockIn(), m_out);
    // A zero interval makes the idle time-out fire exactly when the harness lets
    // the event loop run, and never otherwise.
    m_session->setHalfCloseIdleTimeout(0);
    // Every end names its reason, and the reason matches how the sockets ended.
    QObject::connect(m_session.get(), &TunnelSession::tunnelEnded, m_session.get(),
                     [this](const TunnelEnd &end) { checkEndReason(end.reason); });
    // The observers are attached after the session has been built, so whatever its constructor
    // does to the sockets is not held against the step rules.
    m_in->setObserver([this](ScriptedEventSocket &, Op op) { observeIn(op); });
    m_out->setObserver([this](ScriptedEventSocket &, Op op) { observeOut(op); });
    // What the proxy's socket hands on is what the client must get, in that order.
    m_out->setDeliveryObserver([this](const QByteArray &bytes) {
        // The expected stream has to grow before the session forwards the chunk, because that
        // sendData runs checkToClient at once and would find bytes nobody expected.
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr, "a proxy connection that belongs to no client");
        pair->expectedToClient.append(bytes);
    });
    // Counted here and compared in checkAll with the bad listen texts plus the failed listen()
    // calls, so a missing signal and a doubled one both show.
    QObject::connect(m_session.get(), &TunnelSession::listeningFailed, m_session.get(),
                     [this] { ++m_listeningFailedSignals; });
    // The proxy side ending first hands the client's connection on, then the proxy's.
    m_in->setHandOnObserver("PairIn", [this](ScriptedEventSocket &, ScriptedEventSocket &to) {
        FuzzJournal::check(m_inProxyClosed, "a client connection was handed on other than at the proxy's end");
        // The entry is half filled until the proxy's connection follows. Code that walks
        // m_handedOn skips entries whose client or proxy is null.
        m_handedOn.push_back({&to, nullptr, 0});
        to.setObserver([this](ScriptedEventSocket &pairClient, Op op) {
            if (op == Op::Close || op == Op::Abort)
                m_endingPairClient = &pairClient;
        });
    });
    m_out->setHandOnObserver("PairOut", [this](ScriptedEventSocket &, ScriptedEventSocket &to) {
        // The client must come first: its entry is the one completed here, and an entry that
        // already has a proxy belongs to an earlier pair.
        FuzzJournal::check(!m_handedOn.empty() && m_handedOn.back().client && !m_handedOn.back().proxy,
                           "a proxy connection was handed on without its client");
        HandedOn &pair = m_handedOn.back();
        pair.proxy = &to;
        // This is the part of the proxy's stream that did not come from the client, and it must
        // stay constant. If 160 bytes went to the proxy and 100 came from the client, it is 60;
        // after 40 more client bytes, 200 - 140 is 60 again.
        pair.beyondClient = to.connection(0).toPeer.size() - pair.client->connection(0).fromPeer.size();
        // Logging of the pair resumes here: the next ClientData chunk must match the client's
        // stream from this position on.
        pair.loggedClient = pair.client->connection(0).fromPeer.size();
    });
}

void FuzzScenario::closingPairAct(std::uint8_t action)
{
    // The pair's posted steps (its client's orderly end, deletions) run when
    // the harness lets the event loop run (t), as the idle time-out does.
    if (m_handedOn.empty() || !m_handedOn.back().client || !m_handedOn.back().proxy)
        return;
    // The newest pair is the one that can be acted on. Older ones get no new events from here but
    // are still looked at by checkHandedOn.
    HandedOn &pair = m_handedOn.back();
    switch (action) {
    case 'a': {
        // The argument is read before the state is tested, so a client that cannot send still uses
        // it up. With no pair at all the function has returned earlier, and the same byte is then
        // played as an action.
        const std::uint8_t arg = next();
        if (!pair.client->canRaiseDataArrival())
            return;
        const QByteArray bytes = takeBytes(m_clientOffset, arg);
        if (bytes.isEmpty())
            return;
        m_budget -= bytes.size();
        // While this is set, checkMoment ties ClientData to the closing pair and not to the
        // current one. It is cleared right after the event, since a stale pointer would send the
        // next client's log moments to the wrong pair.
        m_actingPair = &pair;
        pair.client->raiseDataArrival(bytes);
        m_actingPair = nullptr;
        break;
    }
    case 'A':
        pair.client->raiseClosed();
        break;
    case 'Z':
        if (pair.proxy->canRaiseError())
            pair.proxy->raiseError(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
        break;
    }
}

// Every closing pair still there: the client's bytes reached its proxy
// connection whole, and the ends were as the pair's rules say.
void FuzzScenario::checkHandedOn()
{
    // Both sockets are needed for a comparison, so a pair that has lost either one is skipped.
    for (const HandedOn &pair : m_handedOn) {
        if (!pair.client || !pair.proxy)
            continue;
        const ScriptedEventSocket::Connection &client = pair.client->connection(0);
        const ScriptedEventSocket::Connection &proxy = pair.proxy->connection(0);
        // After a failure or a reset, bytes may have been dropped on the way, so the sizes need
        // not add up any more.
        if (!proxy.failed && !proxy.abortedBySession && !client.failed)
            FuzzJournal::check(proxy.toPeer.size() - client.fromPeer.size() == pair.beyondClient,
                               "a closing pair's client bytes did not reach its proxy connection whole");
        // With its proxy connection broken the client has no whole reply to get, so its end must
        // be a reset unless it failed by itself.
        if (proxy.failed)
            FuzzJournal::check(pair.proxy->state() != ScriptedEventSocket::State::Connected
                                   && (client.abortedBySession || client.failed),
                               "a closing pair whose proxy connection failed kept its client");
        // Once the client has ended its stream too, nothing more can come from either side, and
        // both ends must be closed in order.
        if (client.peerEnded && !proxy.failed && !client.failed) {
            FuzzJournal::check(client.closedBySession && proxy.closedBySession,
                               "a closing pair whose client ended was not closed");
            FuzzJournal::check(!client.abortedBySession && !proxy.abortedBySession,
                               "a closing pair whose client ended in order was reset");
        }
    }
}

// Both logs are given the same moments at the same fixed time; the one whose
// directory comes and goes must end up with the same file as the other.
void FuzzScenario::setUpLogs(const QString &logDirectory)
{
    const QDir dir(logDirectory);
    const QString faulted = dir.filePath(QStringLiteral("faulted"));
    const QString reference = dir.filePath(QStringLiteral("reference"));
    QDir().mkpath(faulted);
    QDir().mkpath(reference);
    // Blocking applies to the faulted directory alone; the reference directory stays writable,
    // which is why any failure of its log aborts the run.
    m_blocker = std::make_unique<LogDirectoryBlocker>(faulted);
    m_faultedLog = std::make_unique<TrafficLog>(QDir(faulted).filePath(QStringLiteral("debug.log")));
    m_referenceLog = std::make_unique<TrafficLog>(QDir(reference).filePath(QStringLiteral("debug.log")));
    for (TrafficLog *log : {m_faultedLog.get(), m_referenceLog.get()}) {
        // A fixed time and the C locale make the text depend on the moments alone. With a real
        // clock the two logs could differ by a timestamp though no byte was lost.
        log->setClock([] { return QDateTime(QDate(2024, 2, 29), QTime(23, 59, 30)); });
        log->setLocale(QLocale::c());
        QObject::connect(log, &TrafficLog::fileRecreated, log,
                         [] { FuzzJournal::fail(QStringLiteral("the log file was begun anew though nobody touched it")); });
    }
    QObject::connect(m_faultedLog.get(), &TrafficLog::writeFailed, m_faultedLog.get(), [this] {
        FuzzJournal::note("Log", "writeFailed");
        // Failure and recovery must alternate: a second writeFailed without a writeRecovered
        // between them aborts here, and so does one reported while the directory is free.
        FuzzJournal::check(m_blocker->isBlocked() && !m_logFailing, "writeFailed while the log could be written");
        m_logFailing = true;
    });
    QObject::connect(m_faultedLog.get(), &TrafficLog::writeRecovered, m_faultedLog.get(), [this] {
        FuzzJournal::note("Log", "writeRecovered");
        // The directory must already be free when recovery is told, and m_logFailing must still be
        // set from the failure before it.
        FuzzJournal::check(!m_blocker->isBlocked() && m_logFailing, "writeRecovered without a failure before it");
        m_logFailing = false;
    });
    QObject::connect(m_referenceLog.get(), &TrafficLog::writeFailed, m_referenceLog.get(),
                     [] { FuzzJournal::fail(QStringLiteral("the reference log could not be written")); });
    m_sink.forwardTo({m_faultedLog.get(), m_referenceLog.get()});
}

FuzzScenario::~FuzzScenario()
{
    // Destroying the session ends its connections outside any action, where none of the permitting
    // flags is set. The observers and the full log check are detached first, so that this teardown
    // is not judged by the rules for a running session.
    m_in->setObserver({});
    m_out->setObserver({});
    m_out->setDeliveryObserver({});
    m_sink.setCheck(noteMoment);
    // Reset by hand while the sink, the settings and the logs still exist. The sockets are the
    // session's children and go with it, so m_in and m_out must not be used afterwards.
    m_session.reset();
}

std::uint8_t FuzzScenario::next()
{
    // An input that ends in the middle of an action is played with 0 as the argument, which picks
    // the first entry of a table or a chunk of one byte.
    return m_pos < m_size ? m_data[m_pos++] : 0;
}

void FuzzScenario::run()
{
    while (m_pos < m_size) {
        // Failures posted by the previous action are raised before the next one is read, so an
        // action meets a session that has already heard of them.
        deliverPosted();
        const std::uint8_t action = next();
        step(action);
        checkAll();
        checkHandedOn();
    }
    // The last action may have posted a failure as well. deliverPosted runs checkAll itself after
    // each event, so no further check is needed before the log files are compared.
    deliverPosted();
    if (m_withLogs)
        checkLogFiles();
}

bool FuzzScenario::anyPosted() const
{
    return m_in->hasPosted() || m_out->hasPosted();
}

// Failures found inside an operation come as events on the next turn, in the
// order they were found, each after what its kernel still held; bytes that
// waited while reading was paused come once it has resumed.
void FuzzScenario::deliverPosted()
{
    // One event is raised per pass and the state is looked at afresh, because the session's
    // reaction may pause a socket, close it or post another failure. The loop ends when nothing is
    // unread or posted that could be raised.
    for (;;) {
        // A socket with a posted failure is left out here: its bytes belong directly before that
        // failure, come even while reading is paused, and must wait their turn in the posted
        // order.
        if (!m_in->hasPosted() && m_in->deliverUnread()) {
            checkAll();
            continue;
        }
        if (!m_out->hasPosted() && m_out->deliverUnread()) {
            checkAll();
            continue;
        }
        if (!anyPosted())
            return;
        ScriptedEventSocket *first = m_in->hasPosted() ? m_in : m_out;
        // The lower sequence number was found first. If the proxy's failure has 4 and the client's
        // has 5, the proxy's is raised first.
        if (m_in->hasPosted() && m_out->hasPosted() && m_out->postedSequence() < m_in->postedSequence())
            first = m_out;
        // The bytes are an event of their own. The next pass finds none left and raises the
        // failure, unless the session's reaction has changed the state by then.
        if (first->deliverUnread(true)) {
            checkAll();
            continue;
        }
        if (first == m_out) {
            Pair *pair = pairOfOut();
            FuzzJournal::check(pair != nullptr, "a proxy connection that belongs to no client");
            const SocketError &err = m_out->postedError();
            // The session sends this report to the client while it handles the error, so the text
            // has to be expected before the failure is raised.
            pair->expectedToClient.append(TunnelMessages::errorReportText(err.number, err.description));
        }
        first->deliverPosted();
        if (first == m_out && !m_pairs.empty())
            checkClientKept(m_pairs.back());
        checkAll();
    }
}

void FuzzScenario::step(std::uint8_t action)
{
    static constexpr char actions[] = "LScHdDeErRkhwWvVxXftbuyYaAZ";
    // strchr also finds the terminating zero of the string, so the byte 0 needs its own test to
    // reach the mapping below.
    if (!std::strchr(actions, action) || action == 0) {
        if (action == ' ' || action == '\n' || action == '\r' || action == '\t')
            return;
        // There are 27 letters, so '!' (33) becomes entry 6, 'e', and the byte 0 becomes 'L'.
        // Adding, removing or moving a letter changes what such bytes mean in inputs already
        // saved.
        action = std::uint8_t(actions[action % (sizeof actions - 1)]);
    }
    // Noted after the mapping, so the journal shows the action that was played and not the raw
    // byte.
    FuzzJournal::note("Act", "action", action);
    switch (action) {
    case 'a':
    case 'A':
    case 'Z':
        closingPairAct(action);
        break;
    case 'L':
        startListening(next());
        break;
    case 'S':
        m_session->stopAll();
        // Checked whether or not a tunnel was running: a stop always has to leave this reason
        // behind.
        FuzzJournal::check(m_session->lastEndReason() == TunnelRelay::Reason::Stopped,
                           "stopAll ended the tunnel with another reason than Stopped");
        FuzzJournal::check(m_in->state() == State::Closed && m_out->state() == State::Closed,
                           "stopAll left a socket open");
        break;
    case 'c':
        clientConnects(next());
        break;
    case 'H': {
        const FieldPair &f = proxyFields[pick(next(), proxyFields.size())];
        // A connection already begun is not affected; the fields count at the next connectTo.
        m_settings.proxy = text(f.host);
        m_settings.proxyPort = text(f.port);
        break;
    }
    case 'h': {
        const FieldPair &f = destFields[pick(next(), destFields.size())];
        m_settings.dest = text(f.host);
        m_settings.destPort = text(f.port);
        break;
    }
    case 'd':
        clientSends(next());
        break;
    case 'D':
        proxySends(next());
        break;
    case 'e':
        m_in->raiseClosed();
        break;
    case 'E':
        // The flag spans the whole event, because handing connections on and listening again are
        // allowed only while the session handles the proxy's end.
        m_inProxyClosed = true;
        m_out->raiseClosed();
        m_inProxyClosed = false;
        break;
    case 'r':
        resetWithUnread(*m_in, SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
        break;
    case 'y':
        peerResets(*m_in, next());
        break;
    case 'Y':
        peerResets(*m_out, next());
        break;
    case 'R':
        proxyFails(next());
        break;
    case 'k':
        proxyConnected();
        break;
    case 'w':
        // One byte past the mark makes the queue count as full, so the session has to stop reading
        // the other side.
        m_in->stall(HighWaterMark + 1);
        break;
    case 'W':
        m_out->stall(HighWaterMark + 1);
        break;
    case 'v':
        m_in->raiseSendProgress(drainLevel(next()));
        break;
    case 'V':
        m_out->raiseSendProgress(drainLevel(next()));
        break;
    case 'x':
        m_in->failNextSend(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
        break;
    case 'X':
        m_out->failNextSend(SocketError::ConnectionAborted, QStringLiteral("Software caused connection abort"));
        break;
    case 'f':
        m_in->failNextListen(SocketError::make(SocketError::AddressInUse, QStringLiteral("Address already in use")));
        break;
    case 't':
        fireHalfCloseTimeout();
        break;
    case 'b':
        setLogBlocked(true);
        break;
    case 'u':
        setLogBlocked(false);
        break;
    }
}

void FuzzScenario::startListening(std::uint8_t arg)
{
    const ListenText &t = listenTexts[pick(arg, listenTexts.size())];
    const QString portText = text(t.text);
    m_settings.listen = portText;
    // Each such text must produce one listeningFailed signal, which checkAll adds up.
    if (t.port == 0)
        ++m_invalidListenTexts;
    // Set before the call, since observeIn compares the socket's port with it while startListening
    // is still running.
    m_expectedPort = t.port;
    // A listen() that fails, as after f, shows as a higher count. That tells it apart from a bad
    // text, though both must leave the socket closed.
    const int failuresBefore = m_in->listenFailures();
    m_inStartListening = true;
    m_session->startListening(portText);
    m_inStartListening = false;
    // For "080" the port is 80 and the socket must be listening, unless listen() failed. For
    // "65536" the port is 0 and the socket must be closed.
    const bool listens = t.port != 0 && m_in->listenFailures() == failuresBefore;
    FuzzJournal::check(m_session->tunnelFlag() == 0, "startListening left tunnelFlag set");
    FuzzJournal::check(m_out->state() == State::Closed, "startListening left the proxy connection open");
    FuzzJournal::check(m_in->state() == (listens ? State::Listening : State::Closed),
                       "startListening: listening does not match the listen text and the outcome of listen()");
}

void FuzzScenario::clientConnects(std::uint8_t arg)
{
    // Besides a fresh id there are repeated, zero, negative and extreme ones; the session has to
    // pass any of them through unchanged to the log.
    const std::array<qint32, 6> ids{m_nextRequestId, 1, 0, -1, std::numeric_limits<qint32>::max(),
                                    std::numeric_limits<qint32>::min()};
    const qint32 id = ids[pick(arg, ids.size())];
    const std::size_t pairsBefore = m_pairs.size();
    // Stored before the event, because observeIn copies it into the new pair when the session
    // calls accept().
    m_requestId = id;
    m_inConnectionRequest = true;
    const bool raised = m_in->raiseConnectionRequest(id);
    m_inConnectionRequest = false;
    // The request does not fit the socket's state, for instance when it is not listening. The
    // argument is used up, but no id is spent.
    if (!raised)
        return;
    ++m_nextRequestId;
    // The pair was added by observeIn and its proxy side by observeOut, both inside the event
    // above, so after it the pair must already be complete.
    FuzzJournal::check(m_pairs.size() == pairsBefore + 1 && m_in->currentIndex() == m_pairs.back().in,
                       "a connection request was not accepted");
    FuzzJournal::check(m_pairs.back().out >= 0, "no proxy connection was begun for an accepted client");
}

QByteArray FuzzScenario::takeBytes(quint64 &offset, std::uint8_t arg)
{
    // The amount is cut to what is left of the budget, and a spent budget gives an empty array, on
    // which the plain sends return. Callers subtract the size themselves.
    const qint64 n = qMin(chunkSize(arg), m_budget);
    if (n <= 0)
        return {};
    const QByteArray &p = pattern();
    // The offset counts all bytes taken so far and is reduced to a place in the pattern just for
    // reading, so consecutive chunks continue one stream even across connections.
    const qint64 start = qint64(offset % quint64(p.size()));
    if (start + n <= p.size()) {
        offset += quint64(n);
        // The pattern lives as long as the process: no copy needed.
        return QByteArray::fromRawData(p.constData() + start, n);
    }
    // The chunk runs over the pattern's end and is put together from pieces. At position 4195000
    // of 4195325, a chunk of 1000 takes 325 bytes from the end and 675 from the start.
    QByteArray bytes(n, Qt::Uninitialized);
    qint64 done = 0;
    while (done < n) {
        const qint64 at = qint64(offset % quint64(p.size()));
        const qint64 part = qMin(n - done, p.size() - at);
        std::memcpy(bytes.data() + done, p.constData() + at, std::size_t(part));
        done += part;
        offset += quint64(part);
    }
    return bytes;
}

void FuzzScenario::clientSends(std::uint8_t arg)
{
    // Tested before any bytes are taken, so an event that cannot happen costs no budget and leaves
    // the stream's position alone.
    if (!m_in->canRaiseDataArrival())
        return;
    const QByteArray bytes = takeBytes(m_clientOffset, arg);
    if (bytes.isEmpty())
        return;
    m_budget -= bytes.size();
    m_in->raiseDataArrival(bytes);
}

void FuzzScenario::proxySends(std::uint8_t arg)
{
    if (!m_out->canRaiseDataArrival())
        return;
    Pair *pair = pairOfOut();
    FuzzJournal::check(pair != nullptr, "a proxy connection that belongs to no client");
    const QByteArray bytes = takeBytes(m_proxyOffset, arg);
    if (bytes.isEmpty())
        return;
    m_budget -= bytes.size();
    // Added to what the client must get when the socket hands them on.
    m_out->raiseDataArrival(bytes);
}

// The peer's bytes and its reset arrive together; they come on the next turn.
void FuzzScenario::peerResets(ScriptedEventSocket &socket, std::uint8_t arg)
{
    // An error can also be raised while a connection is still being made, but then the peer has no
    // bytes to send with it, so the connection must be up as well.
    if (!socket.canRaiseError() || socket.state() != State::Connected)
        return;
    if (&socket == m_out)
        FuzzJournal::check(pairOfOut() != nullptr, "a proxy connection that belongs to no client");
    const QByteArray bytes = takeBytes(&socket == m_in ? m_clientOffset : m_proxyOffset, arg);
    // No bytes may be left in the budget; the reset is then posted alone. The error report the
    // client should get is added later, when deliverPosted raises the failure.
    m_budget -= bytes.size();
    socket.peerResets(bytes);
}

// A reset noticed on its own: what the kernel still held comes first.
void FuzzScenario::resetWithUnread(ScriptedEventSocket &socket, qint16 number, const QString &description)
{
    if (!socket.canRaiseError())
        return;
    // The session may react to these bytes by ending the connection, which is why the pair and the
    // state are looked at again before a report is expected.
    socket.deliverUnread(true);
    checkAll();
    if (&socket == m_out) {
        Pair *pair = pairOfOut();
        if (pair == nullptr || !socket.canRaiseError())
            return;
        pair->expectedToClient.append(TunnelMessages::errorReportText(number, description));
    }
    socket.raiseError(number, description);
}

void FuzzScenario::proxyConnected()
{
    if (m_out->state() != State::Connecting)
        return;
    Pair *pair = pairOfOut();
    FuzzJournal::check(pair != nullptr, "a proxy connection that belongs to no client");
    // The destination fields as they are now: the session reads them when the connection is up.
    pair->connectText = TunnelMessages::connectRequestText(m_settings.dest, m_settings.destPort);
    // Both this and the request text are set before the event, since the session sends the CONNECT
    // request while handling it and observeOut checks those bytes at once.
    pair->proxyUp = true;
    m_out->raiseConnected();
}

void FuzzScenario::proxyFails(std::uint8_t arg)
{
    if (!m_out->canRaiseError())
        return;
    const ErrorCase &e = errorCases[pick(arg, errorCases.size())];
    FuzzJournal::check(pairOfOut() != nullptr, "a proxy connection that belongs to no client");
    resetWithUnread(*m_out, e.number, text(e.description));
    if (!m_pairs.empty())
        checkClientKept(m_pairs.back());
}

// A proxy error is reported to the client and changes nothing else: a client
// that has not ended its stream stays connected.
void FuzzScenario::checkClientKept(const Pair &pair)
{
    const ScriptedEventSocket::Connection &client = m_in->connection(pair.in);
    // A client that has ended its own stream may be closed, because it has nothing more to send
    // and its proxy side is gone.
    FuzzJournal::check(client.peerEnded || client.failed || !client.closedBySession,
                       "the client was dropped because of a proxy error");
}

// Silence is when neither side has anything under way. A client whose reply
// is still queued or held back is slow, not gone: it is never given up on. A
// give-up cuts the reply, so it ends the client with a reset.
void FuzzScenario::fireHalfCloseTimeout()
{
    FuzzJournal::note("Act", "idle time-out");
    const int client = m_in->currentIndex();
    // A reply is under way if bytes are queued for the client, if the proxy is not being read
    // because of that queue, or if the proxy's bytes still wait unread. It is taken before the
    // loop runs, since the time-out may close the client.
    const bool replyUnderWay = client >= 0 && m_in->state() == State::Connected
                               && (m_in->bytesToWrite() > 0 || m_out->isReadingPaused() || m_out->unreadInKernel() > 0);
    const bool closedBefore = client >= 0 && m_in->connection(client).closedBySession;
    // Only the session's idle timer is due (its interval is zero); letting the
    // loop run once fires it if it is running.
    m_inIdleTimeout = true;
    // This also runs the closing pairs' posted steps, so the checks below first make sure that it
    // was this client that was closed, and closed just now.
    QCoreApplication::processEvents();
    m_inIdleTimeout = false;
    if (client < 0 || closedBefore || !m_in->connection(client).closedBySession)
        return;
    FuzzJournal::check(m_session->lastEndReason() == TunnelRelay::Reason::HalfCloseSilence,
                       "the idle time-out ended the tunnel with another reason");
    FuzzJournal::check(!replyUnderWay, "a slow but live client was given up on while its reply was under way");
    FuzzJournal::check(m_in->connection(client).abortedBySession,
                       "a reply was cut with an orderly end: the client cannot tell it from a whole one");
}

// The reasons that give up end both sides with a reset; the others never
// reset the client (it gets what was queued).
void FuzzScenario::checkEndReason(TunnelRelay::Reason reason)
{
    FuzzJournal::note("Relay", "ended, reason", qint64(reason));
    const bool giveUp = reason == TunnelRelay::Reason::HalfCloseSilence || reason == TunnelRelay::Reason::GivenUp
                        || reason == TunnelRelay::Reason::ProgramEnding;
    // The sockets have just ended it: the client is a closing pair's, if the
    // relay has just ended one, or else the last connection.
    if (ScriptedEventSocket *pairClient = std::exchange(m_endingPairClient, nullptr)) {
        const auto &c = pairClient->connection(0);
        if (giveUp)
            FuzzJournal::check(c.abortedBySession, "a closing pair's give-up ended its client without a reset");
        else if (!c.failed)
            FuzzJournal::check(!c.abortedBySession, "a closing pair's orderly end reset its client");
        return;
    }
    // The connection has ended by now, so the current index no longer names it and the last one in
    // the list is used. If a client is still current, this end was not its own.
    const int client = m_in->connectionCount() - 1;
    if (client < 0 || !m_in->connection(client).accepted || m_in->currentIndex() >= 0)
        return;
    const auto &c = m_in->connection(client);
    if (giveUp)
        FuzzJournal::check(c.abortedBySession, "a give-up ended the client without a reset");
    else if (!c.failed)
        FuzzJournal::check(!c.abortedBySession, "an orderly end reset the client");
}

// A reset drops what was queued: only for a give-up, or when the other side is gone.
void FuzzScenario::checkAbort(bool clientSide)
{
    Pair *pair = clientSide ? pairOfIn() : pairOfOut();
    if (pair == nullptr || pair->in < 0 || pair->out < 0)
        return;
    const ScriptedEventSocket::Connection &other = clientSide ? m_out->connection(pair->out) : m_in->connection(pair->in);
    // In an idle time-out both sides are given up. Otherwise the opposite connection must have
    // failed or been reset first, because then there is nobody left to relay for.
    FuzzJournal::check(m_inIdleTimeout || other.failed || other.abortedBySession,
                       "a connection was reset though nothing was given up: what was queued for it is lost");
}

void FuzzScenario::setLogBlocked(bool blocked)
{
    if (!m_withLogs)
        return;
    const bool done = blocked ? m_blocker->block() : m_blocker->unblock();
    FuzzJournal::check(done, "could not block or unblock the log directory");
}

FuzzScenario::Pair *FuzzScenario::pairOfIn()
{
    // Pairs are added in the order clients are accepted, so a live connection can belong to the
    // last one alone. Null means no connection is current, or the current one is not that pair's.
    if (m_pairs.empty() || m_in->currentIndex() < 0 || m_pairs.back().in != m_in->currentIndex())
        return nullptr;
    return &m_pairs.back();
}

FuzzScenario::Pair *FuzzScenario::pairOfOut()
{
    if (m_pairs.empty() || m_out->currentIndex() < 0 || m_pairs.back().out != m_out->currentIndex())
        return nullptr;
    return &m_pairs.back();
}

// Step order inside the session's handlers, seen from the sockets.
void FuzzScenario::observeIn(Op op)
{
    // The session's own client is ending: a pair's client closed before
    // without an end told is not this end's.
    if (op == Op::Close || op == Op::Abort)
        m_endingPairClient = nullptr;
    switch (op) {
    case Op::Abort:
        checkAbort(true);
        break;
    case Op::SetLocalPort:
        FuzzJournal::check(m_inStartListening, "LocalPort was set outside startListening");
        // The port must be in place when it is set, before listen() uses it, so it is checked here
        // and not after startListening returns.
        FuzzJournal::check(m_in->localPort() == m_expectedPort, "LocalPort is not the port of the listen text");
        break;
    case Op::Listen:
        // Listening begins at startListening, and resumes by itself only after
        // the proxy side closed; never after the client went.
        FuzzJournal::check(m_inStartListening || m_inProxyClosed, "listen() other than at startListening or proxy close");
        if (m_inStartListening)
            FuzzJournal::check(m_expectedPort != 0, "listen() after a listen text that is not a port");
        break;
    case Op::Accept: {
        FuzzJournal::check(m_inConnectionRequest, "accept() outside the handling of a connection request");
        Pair pair;
        pair.in = m_in->currentIndex();
        pair.requestId = m_requestId;
        // The greeting is expected as soon as the client is accepted, because the session sends it
        // before it turns to the proxy.
        pair.expectedToClient.append(TunnelMessages::greetingText());
        m_pairs.push_back(pair);
        break;
    }
    case Op::SendData: {
        Pair *pair = pairOfIn();
        FuzzJournal::check(pair != nullptr, "bytes to a client that was never accepted");
        // Checking at each send catches bytes in the wrong order at the step that sent them, with
        // that step still last in the journal.
        checkToClient(*pair);
        break;
    }
    default:
        break;
    }
    // checkMoment reads this at TunnelStopped, where listen() must have been the last operation on
    // the client's socket.
    m_lastInOp = op;
}

void FuzzScenario::observeOut(Op op)
{
    switch (op) {
    case Op::Abort:
        checkAbort(false);
        break;
    case Op::ConnectTo: {
        FuzzJournal::check(m_inConnectionRequest, "the proxy connection was begun outside the accept handling");
        FuzzJournal::check(!m_pairs.empty() && m_pairs.back().out < 0 && m_pairs.back().in == m_in->currentIndex(),
                           "the proxy connection was begun before the client was accepted");
        Pair &pair = m_pairs.back();
        // From here on pairOfOut finds this pair, so later proxy events and sends are tied to the
        // right client.
        pair.out = m_out->currentIndex();
        const ScriptedEventSocket::Connection &client = m_in->connection(pair.in);
        const QByteArray greeting = TunnelMessages::greetingText();
        // The greeting must have gone out whole, or, if the client's connection had already
        // broken, have been counted whole as dropped. A part in each would mean it was sent in
        // pieces.
        FuzzJournal::check((client.toPeer.size() == greeting.size() && client.toPeer.matches(0, greeting)
                            && client.dropped == 0)
                               || (client.toPeer.isEmpty() && client.dropped == greeting.size()),
                           "the greeting was not queued before the proxy connection was begun");
        const ScriptedEventSocket::Connection &proxy = m_out->connection(pair.out);
        FuzzJournal::check(proxy.host == m_settings.proxy && proxy.port == m_settings.proxyPort,
                           "Connect did not use the proxy fields as typed");
        break;
    }
    case Op::SendData: {
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr, "bytes to a proxy connection that belongs to no client");
        FuzzJournal::check(pair->proxyUp, "bytes were sent to the proxy before its connection was up");
        checkToProxy(*pair);
        break;
    }
    case Op::ShutdownWrite: {
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr, "shutdownWrite on a proxy connection that belongs to no client");
        FuzzJournal::check(m_in->connection(pair->in).peerEnded,
                           "the proxy's write side was shut though the client had not ended its stream");
        const ScriptedEventSocket::Connection &proxy = m_out->connection(pair->out);
        // Everything sent must be the CONNECT request plus all of the client's bytes: with a
        // request of 60 and 100 client bytes, 160 must be out before the write side is shut.
        FuzzJournal::check(proxy.failed
                               || proxy.toPeer.size()
                                      == pair->connectText.size() + m_in->connection(pair->in).fromPeer.size(),
                           "the client's end was passed on before all its bytes");
        break;
    }
    default:
        break;
    }
}

// What reached the client so far is the start of what it should get.
void FuzzScenario::checkToClient(Pair &pair)
{
    const ByteStream &got = m_in->connection(pair.in).toPeer;
    // The length is tested first: more bytes than expected is an error by itself, and the
    // comparison never has to look past the expected end.
    bool same = got.size() <= pair.expectedToClient.size();
    if (same)
        got.forEachPiece(pair.checkedToClient, got.size(), [&](qint64 at, const char *data, qint64 n) {
            // Pieces before checkedToClient were compared earlier and are not looked at again.
            // With 100 checked and 300 received, bytes 100 to 299 are compared, so the cost stays
            // in line with the stream's length.
            same = same && pair.expectedToClient.matches(at, data, n);
        });
    if (!same)
        FuzzJournal::fail(QStringLiteral("the client got bytes other than greeting, proxy data and error reports, "
                                         "in that order (%1 bytes checked, %2 got, %3 expected)")
                              .arg(pair.checkedToClient)
                              .arg(got.size())
                              .arg(pair.expectedToClient.size()));
    pair.checkedToClient = got.size();
}

// What reached the proxy so far is the start of the CONNECT request followed by
// what the client sent.
void FuzzScenario::checkToProxy(Pair &pair)
{
    const ByteStream &got = m_out->connection(pair.out).toPeer;
    const ByteStream &clientSent = m_in->connection(pair.in).fromPeer;
    const QByteArray &head = pair.connectText;
    bool same = got.size() <= head.size() + clientSent.size();
    if (same)
        got.forEachPiece(pair.checkedToProxy, got.size(), [&](qint64 at, const char *data, qint64 n) {
            // A piece may straddle the end of the request. With a head of 60, a piece of 30 at 50
            // has 10 bytes in the head, and its other 20 are compared with the client's stream
            // from 0. A piece at 80 has none in the head and starts at client byte 20.
            const qint64 inHead = qBound<qint64>(0, head.size() - at, n);
            same = same && std::memcmp(data, head.constData() + at, std::size_t(inHead)) == 0
                   && clientSent.matches(at + inHead - head.size(), data + inHead, n - inHead);
        });
    if (!same)
        FuzzJournal::fail(QStringLiteral("the proxy got bytes other than the CONNECT request and the client's "
                                         "bytes in order (%1 bytes checked, %2 got, %3 + %4 expected)")
                              .arg(pair.checkedToProxy)
                              .arg(got.size())
                              .arg(head.size())
                              .arg(clientSent.size()));
    // Moved forward only once the comparison has passed; both cursors belong to the pair, so a new
    // client starts again from zero.
    pair.checkedToProxy = got.size();
}

void FuzzScenario::checkMoment(const RecordingLog::Report &report)
{
    using Moment = RecordingLog::Moment;
    switch (report.moment) {
    case Moment::ClientAccepted: {
        FuzzJournal::check(m_inConnectionRequest, "ClientAccepted outside the accept handling");
        Pair *pair = pairOfIn();
        // The log entry must come last: accept, greeting and the start of the proxy connection are
        // already behind it.
        FuzzJournal::check(pair != nullptr && pair->out >= 0 && pair->out == m_out->currentIndex(),
                           "ClientAccepted before the proxy connection was begun");
        FuzzJournal::check(report.requestId == pair->requestId, "ClientAccepted with another request id");
        FuzzJournal::check(report.remoteHost == QLatin1String(ScriptedEventSocket::PeerAddress)
                               && report.remoteHostIP == QLatin1String(ScriptedEventSocket::PeerAddress),
                           "ClientAccepted without the client's address");
        break;
    }
    case Moment::TunnelStarted: {
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr && pair->proxyUp && m_out->state() != State::Connecting,
                           "TunnelStarted while no proxy connection is up");
        const ScriptedEventSocket::Connection &proxy = m_out->connection(pair->out);
        // Dropped bytes count as well, so a request sent into a broken connection before this
        // moment is also noticed.
        FuzzJournal::check(proxy.toPeer.isEmpty() && proxy.dropped == 0, "TunnelStarted after the CONNECT request");
        break;
    }
    case Moment::ClientData: {
        if (HandedOn *closing = m_actingPair) {
            // A closing pair's client: logged after it was sent to the pair's proxy connection.
            const qint64 n = report.chunk.size();
            FuzzJournal::check(closing->client->connection(0).fromPeer.matches(closing->loggedClient, report.chunk),
                               "a closing pair's ClientData is not the next piece of what its client sent");
            // With 60 bytes beyond the client's, 100 logged and a chunk of 40, the proxy must have
            // been given 200. A total of 160 would mean the chunk was logged before it was sent.
            FuzzJournal::check(closing->proxy->connection(0).toPeer.size()
                                   == closing->beyondClient + closing->loggedClient + n,
                               "a closing pair's ClientData was logged before it was sent to its proxy");
            closing->loggedClient += n;
            break;
        }
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr && pair->proxyUp, "ClientData with no proxy connection up");
        const qint64 n = report.chunk.size();
        FuzzJournal::check(n > 0, "an empty ClientData chunk");
        FuzzJournal::check(m_in->connection(pair->in).fromPeer.matches(pair->loggedClient, report.chunk),
                           "ClientData is not the next piece of what the client sent");
        const ScriptedEventSocket::Connection &proxy = m_out->connection(pair->out);
        // Bytes given to a failed connection are counted as dropped but still logged, so the sum
        // holds after a failure too. It also fixes the order: send first, then log.
        FuzzJournal::check(proxy.toPeer.size() + proxy.dropped == pair->connectText.size() + pair->loggedClient + n,
                           "ClientData was logged before it was sent to the proxy, or something else was sent");
        pair->loggedClient += n;
        break;
    }
    case Moment::ServerData: {
        Pair *pair = pairOfOut();
        FuzzJournal::check(pair != nullptr && pair->in == m_in->currentIndex(),
                           "ServerData with no client to send it to");
        const qint64 n = report.chunk.size();
        FuzzJournal::check(n > 0, "an empty ServerData chunk");
        FuzzJournal::check(m_out->connection(pair->out).fromPeer.matches(pair->loggedServer, report.chunk),
                           "ServerData is not the next piece of what the proxy sent");
        const ScriptedEventSocket::Connection &client = m_in->connection(pair->in);
        // The expected stream already includes this chunk, since it was added on delivery. Equal
        // sizes therefore mean the chunk was handed to the client's socket before this moment.
        FuzzJournal::check(client.toPeer.size() + client.dropped == pair->expectedToClient.size(),
                           "ServerData was logged before it was sent to the client");
        pair->loggedServer += n;
        break;
    }
    case Moment::TunnelStopped:
        FuzzJournal::check(m_out->state() == State::Closed, "TunnelStopped while the proxy connection is open");
        // The required order is: close the proxy connection, listen again, report TunnelStopped,
        // and clear tunnelFlag after that.
        FuzzJournal::check(m_lastInOp == Op::Listen, "TunnelStopped before listening was resumed");
        FuzzJournal::check(m_session->tunnelFlag() == 1, "tunnelFlag was cleared before TunnelStopped");
        break;
    }
}

void FuzzScenario::checkAll()
{
    const qint16 flag = m_session->tunnelFlag();
    FuzzJournal::check(flag == 0 || flag == 1, "tunnelFlag is neither 0 nor 1");
    const qint64 held = m_session->heldClientBytes();
    // The chunk that crossed the cap, and what the kernel held at a failure.
    FuzzJournal::check(held <= HighWaterMark + MaxChunk + ScriptedEventSocket::KernelBuffer,
                       "held client bytes beyond their cap");
    // A chunk has to be fetched while its arrival is handled; bytes left behind would wait for an
    // event that may not come.
    FuzzJournal::check(m_in->unreadBytes() == 0 && m_out->unreadBytes() == 0,
                       "bytes that arrived were left unread");
    FuzzJournal::check(m_listeningFailedSignals == m_invalidListenTexts + m_in->listenFailures(),
                       "listeningFailed does not match the listen texts and listen() failures");

    // Bounded memory: once a queue is above the high-water mark, the side that
    // feeds it is read no more (the chunk that crossed the mark, or that found
    // it crossed, what the kernel held at a failure and one error report are
    // all that may follow).
    FuzzJournal::check(m_in->sendsAboveMark() <= 3, "the proxy was still read while the client's queue was full");
    FuzzJournal::check(m_out->sendsAboveMark() <= 3, "the client was still read while the proxy's queue was full");

    // While a failure is posted the session has not heard of it yet, so the two sockets may
    // disagree for a moment. Rules that compare their states wait until it has been raised.
    const bool settled = !anyPosted();
    const bool outLive = m_out->state() == State::Connecting || m_out->state() == State::Connected;
    if (settled) {
        FuzzJournal::check(!outLive || m_in->state() == State::Connected, "a proxy connection without a client");
        FuzzJournal::check(m_in->state() != State::Listening || m_out->state() == State::Closed,
                           "listening while a proxy connection is open");
    }

    if (m_pairs.empty()) {
        FuzzJournal::check(held == 0, "held client bytes without a client");
        FuzzJournal::check(!m_in->isReadingPaused() && !m_out->isReadingPaused(), "a socket paused with nothing queued");
        return;
    }
    Pair &pair = m_pairs.back();
    const ScriptedEventSocket::Connection &client = m_in->connection(pair.in);
    const ScriptedEventSocket::Connection &proxy = m_out->connection(pair.out);
    const bool current = m_in->currentIndex() == pair.in;

    // Complete, not only in order: nothing is still on its way inside the session.
    checkToClient(pair);
    checkToProxy(pair);
    // A failed or reset client may have lost queued bytes. What it did get must still be a correct
    // beginning, which the comparison above has shown.
    if (!client.failed && !client.abortedBySession)
        FuzzJournal::check(client.toPeer.size() == pair.expectedToClient.size(),
                           "the client is missing bytes the proxy sent (or an error report)");
    FuzzJournal::check(pair.loggedServer == proxy.fromPeer.size(), "proxy data that was not logged as ServerData");
    if (pair.proxyUp) {
        // Together with the order check this means nothing the client sent is still held once the
        // proxy connection is up, unless that connection broke.
        if (!proxy.failed && !proxy.abortedBySession)
            FuzzJournal::check(proxy.toPeer.size() == pair.connectText.size() + client.fromPeer.size(),
                               "the proxy is missing client bytes (lost or still held)");
        // Dropped bytes are included, so unlike the check before it this one applies to a broken
        // connection as well.
        FuzzJournal::check(proxy.toPeer.size() + proxy.dropped == pair.connectText.size() + pair.loggedClient,
                           "client data sent to the proxy but not logged as ClientData");
        if (client.peerEnded && !proxy.failed)
            FuzzJournal::check(proxy.writeShut, "the client's end of stream was not passed on to the proxy");
    } else {
        FuzzJournal::check(pair.loggedClient == 0, "ClientData before the proxy connection was up");
    }

    if (!current) {
        FuzzJournal::check(held == 0, "held client bytes after the client was released");
        FuzzJournal::check(!m_in->isReadingPaused(), "the client socket is paused with no client");
    }
    // The rules below describe a client that is still connected with no failure pending; for any
    // other state they do not hold.
    if (!current || !settled)
        return;
    if (m_out->state() == State::Connecting) {
        // Until the proxy connection is up there is nowhere to send the client's bytes, so the
        // session must hold all of them: if the client sent 100, then 100 are held.
        FuzzJournal::check(held == client.fromPeer.size(), "client bytes were dropped while the proxy connection was made");
        FuzzJournal::check(flag == 0, "tunnelFlag is 1 while the proxy connection is still being made");
    } else {
        FuzzJournal::check(held == 0, "client bytes are still held though the CONNECT request is out or failed");
    }
    if (m_out->state() == State::Connected)
        FuzzJournal::check(flag == 1, "tunnelFlag is not 1 while relaying");

    // Flow control: a live socket is paused only while its peer's queue is long
    // (a failed one reads nothing anyway).
    if (m_in->isReadingPaused() && m_in->state() == State::Connected)
        FuzzJournal::check((m_out->state() == State::Connecting && held >= HighWaterMark)
                               || (m_out->state() == State::Connected && m_out->bytesToWrite() > LowWaterMark),
                           "the client is not read though nothing is queued for the proxy");
    // The mark itself is already too low for a pause: a queue drained to exactly LowWaterMark must
    // have let the proxy be read again, while one byte more may keep it paused.
    if (m_out->isReadingPaused() && m_out->state() == State::Connected)
        FuzzJournal::check(m_in->bytesToWrite() > LowWaterMark,
                           "the proxy is not read though nothing is queued for the client");
}

// A log that could not write for a while ends, once it can again, byte for byte
// like one that never failed.
void FuzzScenario::checkLogFiles()
{
    // The input may end with the directory still blocked, so it is freed first; the flush can then
    // write out what the log kept waiting.
    FuzzJournal::check(m_blocker->unblock(), "could not unblock the log directory");
    m_faultedLog->flushLogFile();
    m_referenceLog->flushLogFile();
    // m_logFailing is cleared by the writeRecovered handler alone, so this also shows that the
    // recovery was signalled and not just made.
    FuzzJournal::check(!m_logFailing, "the log did not recover once it could write again");
    FuzzJournal::check(m_faultedLog->waitingBytes() == 0 && m_referenceLog->waitingBytes() == 0,
                       "log text is still waiting after a flush that could write");
    QFile faulted(m_faultedLog->filePath());
    QFile reference(m_referenceLog->filePath());
    const bool opened = faulted.open(QIODevice::ReadOnly) && reference.open(QIODevice::ReadOnly);
    FuzzJournal::check(opened, "a log file is missing");
    // Whole files are compared, so text that was lost, doubled or written out of order during a
    // failure shows up even though both logs report nothing waiting.
    if (faulted.readAll() != reference.readAll())
        FuzzJournal::fail(QStringLiteral("the log that failed for a while differs from the one that never did"));
}
