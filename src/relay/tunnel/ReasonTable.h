#pragma once

#include "ByteChannel.h"
#include "TunnelEnd.h"
#include "TunnelPolicy.h"

#include <QLatin1StringView>

// What each reason a tunnel ends for means, in one table: how each side
// ends, its words, whether it is a failure, whether a peer was cut off, and
// whether the log gets a stop entry. Every place that treats reasons
// differently reads its column here.
namespace ReasonTable {

using Reason = TunnelEnd::Reason;

// How one side's stream ends for a reason. Two depend on the policy: the
// client's stream after a proxy failure, and the proxy's after the client's
// stream broke (a program that delivers itself cuts it, since the
// destination's bytes can no longer reach anyone; the window hands it to its
// lingering close).
enum class SideEnd { Graceful, Abort, AsPolicyOnProxyFailure, AbortWhenDelivering };

// Which tunnels' logs get a stop entry for a reason: the window's only when
// the proxy side ended first; a program that delivers itself also when the
// reply to its half-closed client is complete.
enum class StopEntry { Never, Always, WhenDelivering };

// How -v names the end beyond its words: nothing more, the end's message,
// the message or else the proxy failure told earlier, that failure alone
// (the client kept its connection after it and has left now: what ended
// the tunnel was the proxy), or the message or else the closing budget.
enum class Detail { None, Message, MessageElseProxyFailure, ProxyFailure, MessageElseBudget };

// What the window's session does once a tunnel has let go of its sockets:
// listen again at once (the proxy side closed first), end the client's
// service (listen again only when keeping on listening), or nothing more
// (the user or the program ended it, or it was given up).
enum class AfterEnd { ListenAgain, ClientServiceEnds, Nothing };

struct Meaning {
    Reason reason;
    // A few words for messages: "client closed", ...
    QLatin1StringView words;
    SideEnd client;
    SideEnd proxy;
    // Both ends were orderly: everything carried reached its peer (the
    // exit status of --stdio is 0 only then).
    bool delivered;
    // A peer was cut off with a reset, so something owed may not have
    // reached it (stopping is the user's choice, not a give-up).
    bool cutOff;
    StopEntry stop;
    // How -v names it: its own words or another reason's, and what follows them.
    Reason reportedAs;
    Detail detail;
    AfterEnd after;
};

// The row of a reason.
const Meaning &of(Reason reason);

// How each side ends for the reason under the policy.
struct Endings {
    ByteChannel::Ending client;
    ByteChannel::Ending proxy;
};
Endings endings(Reason reason, const TunnelPolicy &policy);
bool logsStop(Reason reason, const TunnelPolicy &policy);

} // namespace ReasonTable
