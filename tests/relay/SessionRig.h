#pragma once

#include "EditableTunnelSettings.h"
#include "Journal.h"
#include "RecordingLog.h"
#include "ScriptedEventSocket.h"
#include "TunnelSession.h"

// A tunnel session on two scripted sockets, with settings and log writing into
// one journal, together with the relay gate ("flag N") and the session's
// listeningFailed signal ("listeningFailed <port text>").
//
// enter() drives the session into a named state by the ordinary events and
// then clears the journal; perform() runs one call or raises one event given
// as text, so a table can name both:
//
//   startListening <text>   stopAll
//   In.connectionRequest <id>   In.data <bytes>   In.closed   In.error <n> <text>
//   Out.connected   Out.data <bytes>   Out.closed   Out.error <n> <text>
//   In.sendProgress <n>   Out.sendProgress <n>
//   Listener.connectionRequest <id>   (after keepListening())
class SessionRig {
public:
    // The request id enter() uses for the client it brings in.
    static constexpr qint32 ClientId = 7;

    SessionRig();
    SessionRig(const SessionRig &) = delete;
    SessionRig &operator=(const SessionRig &) = delete;

    // With keep-listening: a listener of its own ("Listener"), open for the
    // whole run, whose clients the client socket carries; enter() then brings
    // its client in through it, and connections of ended clients can be
    // handed on as closing pairs ("PairIn", "PairOut").
    void keepListening();

    // Idle, Listening, Opening, Relaying, "Proxy failed (flag 0)" (error while
    // Opening), "Proxy failed (flag 1)" (error while Relaying), Half-closed
    // (Relaying after the client's end of stream), "Opening, client ended",
    // "Idle after stopAll in Relaying". False for a name it does not know.
    [[nodiscard]] bool enter(const QString &state);
    // False for an action it cannot parse.
    [[nodiscard]] bool perform(const QString &action);

    Journal journal;
    EditableTunnelSettings settings{journal};
    RecordingLog log{journal};
    // Owned by the session, which takes both over as its children.
    ScriptedEventSocket *in;
    ScriptedEventSocket *out;
    TunnelSession session;
    // Set by keepListening(); owned by the session.
    ScriptedListener *listener = nullptr;
    QString lastFailureReason;
};
