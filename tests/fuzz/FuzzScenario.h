#pragma once

#include "EditableTunnelSettings.h"
#include "LogDirectoryBlocker.h"
#include "RecordingLog.h"
#include "ScriptedEventSocket.h"
#include "TrafficLog.h"
#include "TunnelSession.h"

#include <QByteArray>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One fuzzer input played against a fresh TunnelSession on two ScriptedEventSockets,
// with every invariant checked after each step.
//
// The input is read as a list of actions, one byte each, some followed by one
// argument byte. Letters name the actions so that a reproducer can be written
// and read by hand; any other byte stands for an action by its value. Blanks
// and line ends do nothing.
//
//   L<p> startListening with listen text p      S    stopAll
//   c<i> a client connects with request id i    H<p> edit the proxy fields
//   d<n> the client sends n bytes               D<n> the proxy sends n bytes
//   e    the client ends its stream             E    the proxy ends its stream
//   r    the client resets                      R<e> the proxy connection fails (error e)
//   k    the proxy connection is up             h<p> edit the destination fields
//   w    the client stops reading               W    the proxy stops reading
//   v<l> the client reads until l bytes remain  V<l> the same for the proxy
//   x    the next send to the client fails      X    the next send to the proxy fails
//   f    the next listen() fails (in use)       t    60 s pass (half-close idle time-out)
//   b    "debug.log" cannot be written          u    it can again
//   y<n> the client sends n bytes and resets    Y<n> the proxy sends n bytes and resets
//   a<n> the client of the last closing pair sends n bytes
//   A    that client ends its stream             Z    that pair's proxy connection resets
//
// A proxy that ends its stream (E) while its client still sends leaves a
// closing pair: the session hands both connections on (the sockets' detach)
// and listens again. The pair's client gets what was queued and an orderly
// end; what it sends from then on reaches the pair's proxy connection whole
// and in order unless that one fails (then both are reset); once it ends,
// both close in order, neither with a reset.
//
// While a socket's reading is paused, what its peer sends waits in the kernel
// and comes once reading resumes; a reset (r, R, y, Y) or a failed send first
// hands on what the kernel holds. Invariants on ends: bytes the session got
// from one side reach the other unless that one failed or was reset by the
// session; the session resets a connection (abort) only when it gives up on a
// reply or the other side is gone, and a give-up is always a reset, never for
// a client whose reply is still under way (it is slow, not gone).
//
// Argument bytes that are digits pick from short tables (see the .cpp); other
// values pick by their number. An input that begins with '+' runs with two
// traffic logs behind the session, and only then do 'b' and 'u' do anything:
// writing files costs time that the other inputs are better off without.
class FuzzScenario {
public:
    // The largest chunk one data event carries.
    static constexpr qint64 MaxChunk = 1024 * 1024;
    // Bytes one input may make the peers send in all, to bound memory and time.
    static constexpr qint64 DataBudget = 6 * 1024 * 1024;

    // logDirectory: where the two traffic logs of every input are kept, one in
    // "faulted" (whose writes the input may block) and one in "reference".
    FuzzScenario(const QString &logDirectory, const std::uint8_t *data, std::size_t size);
    ~FuzzScenario();
    FuzzScenario(const FuzzScenario &) = delete;
    FuzzScenario &operator=(const FuzzScenario &) = delete;

    void run();

private:
    // One accepted client and the proxy connection begun for it.
    struct Pair {
        int in = -1;
        int out = -1;
        qint32 requestId = 0;
        ByteStream expectedToClient; // greeting, then the proxy's bytes and error reports in order
        QByteArray connectText;      // the CONNECT request, known once the proxy connection is up
        bool proxyUp = false;
        qint64 loggedClient = 0;
        qint64 loggedServer = 0;
        qint64 checkedToClient = 0;
        qint64 checkedToProxy = 0;
    };

    void setUpLogs(const QString &logDirectory);
    std::uint8_t next();
    void step(std::uint8_t action);
    void deliverPosted();

    void startListening(std::uint8_t arg);
    void clientConnects(std::uint8_t arg);
    void clientSends(std::uint8_t arg);
    void proxySends(std::uint8_t arg);
    void proxyConnected();
    void proxyFails(std::uint8_t arg);
    void fireHalfCloseTimeout();
    void checkEndReason(TunnelRelay::Reason reason);
    void peerResets(ScriptedEventSocket &socket, std::uint8_t arg);
    void resetWithUnread(ScriptedEventSocket &socket, qint16 number, const QString &description);
    void checkAbort(bool clientSide);
    void setLogBlocked(bool blocked);

    void observeIn(ScriptedEventSocket::Op op);
    void observeOut(ScriptedEventSocket::Op op);
    void checkMoment(const RecordingLog::Report &report);
    void checkToClient(Pair &pair);
    void checkToProxy(Pair &pair);
    void checkClientKept(const Pair &pair);
    void checkAll();
    void checkLogFiles();

    Pair *pairOfIn();
    Pair *pairOfOut();
    bool anyPosted() const;
    QByteArray takeBytes(quint64 &offset, std::uint8_t arg);

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;

    EditableTunnelSettings m_settings;
    RecordingLog m_sink;
    std::unique_ptr<TrafficLog> m_faultedLog;
    std::unique_ptr<TrafficLog> m_referenceLog;
    std::unique_ptr<LogDirectoryBlocker> m_blocker;
    bool m_withLogs = false;
    bool m_logFailing = false;
    std::unique_ptr<TunnelSession> m_session;
    ScriptedEventSocket *m_in = nullptr;
    ScriptedEventSocket *m_out = nullptr;

    std::vector<Pair> m_pairs;
    // A closing pair the session handed on, as its sockets record it.
    struct HandedOn {
        QPointer<ScriptedEventSocket> client;
        QPointer<ScriptedEventSocket> proxy;
        // What the proxy connection had been given beyond the client's bytes.
        qint64 beyondClient = 0;
        // Client bytes logged as ClientData (of all it sent).
        qint64 loggedClient = 0;
    };
    // The closing pair whose client's bytes are being raised now, if any.
    HandedOn *m_actingPair = nullptr;
    std::vector<HandedOn> m_handedOn;
    // The closing pair's client that the relay ended last, until the end is
    // told: a pair's tunnel ends (given up by the budget, say) long after the
    // session's own client connection was handed on.
    QPointer<ScriptedEventSocket> m_endingPairClient;
    void closingPairAct(std::uint8_t action);
    void checkHandedOn();
    qint64 m_budget = DataBudget;
    quint64 m_clientOffset = 0;
    quint64 m_proxyOffset = 0;
    qint32 m_nextRequestId = 1;

    bool m_inStartListening = false;
    int m_expectedPort = 0;
    bool m_inConnectionRequest = false;
    bool m_inProxyClosed = false;
    bool m_inIdleTimeout = false;
    qint32 m_requestId = 0;
    int m_invalidListenTexts = 0;
    int m_listeningFailedSignals = 0;
    ScriptedEventSocket::Op m_lastInOp = ScriptedEventSocket::Op::Close;
};
