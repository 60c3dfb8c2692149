#pragma once

#include "ByteChannel.h"
#include "ClosingBudget.h"
#include "MemoryBudget.h"
#include "ProxyHandshake.h"
#include "TimeLimits.h"

#include <QString>

#include <functional>

// Where the proxy of one tunnel is: fixed when its first proxy connection is
// made, for every leg of its handshake (an edit of the settings meanwhile
// takes effect at the next tunnel).
struct ProxyEndpoint {
    QString host;
    QString port;
};

// What one tunnel's engine does where its owners differ, in one value handed
// to it when it is made. The presets are the four ways the programs carry a
// tunnel; tests start from one and change a field.
struct TunnelPolicy {
    // Makes the tunnel's proxy stage when its proxy is fixed (the engine
    // owns it). Without one the CONNECT text goes out and the proxy's answer
    // is passed on to the client like any later byte (the window's way).
    using StageMaker = std::function<ProxyHandshake *(const ProxyEndpoint &proxy)>;

    StageMaker makeStage;
    // The client is told as the window tells it: the greeting, the proxy's
    // accepting answer before the tunnel, a failure in its one error line.
    // Off: a plain forwarded port, told nothing, its stream ended on a failure.
    bool tellClient = true;
    // After the error line the client's connection ends in order once the
    // line is delivered; off, the client keeps it until it goes (the window).
    bool endClientAfterErrorLine = false;
    // With a stage and without telling: how the client's stream ends when the proxy fails.
    ByteChannel::Ending clientEndingOnProxyFailure = ByteChannel::Ending::Abort;
    // The program itself must deliver what is queued (no lingering close
    // does it once it has let go): a graceful end waits until both queues
    // have drained, then closes; the end is told then.
    bool deliverBeforeClosing = false;
    // After the proxy side's end of stream while the client still sends, the
    // tunnel goes on as a closing pair: what is queued for the client is
    // delivered and its sending side shut, its further bytes are carried to
    // the proxy (and logged) until it ends; then both close.
    bool carryOnAfterProxyEnd = true;
    // How messages name the two peers: "client", "proxy HOST:PORT", "standard output".
    QString clientLabel = QStringLiteral("client");
    QString proxyLabel = QStringLiteral("proxy");
    TimeLimits limits;
    // The process's budget for what open tunnels hold; none: the tunnel's
    // own marks, as when it is the only one. main's, shared by all tunnels.
    MemoryBudget *memoryBudget = nullptr;
    // The program's closing budget, which the tunnel joins when it carries on
    // as a closing pair apart from its owner's sockets (none: outside any).
    ClosingBudget *closingBudget = nullptr;

    // The window: greeting, the CONNECT text, the proxy's answer passed on,
    // a failure in the error line after which the client keeps its connection.
    static TunnelPolicy window(const TimeLimits &limits = TimeLimits::standard());
    // quorvel-relay --listen: the window's way with a stage that answers a
    // 407; after the error line the client's connection ends.
    static TunnelPolicy listen(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits);
    // --listen --raw: a plain forwarded port; a failure resets the client.
    static TunnelPolicy listenRaw(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits);
    // --stdio: standard input and output as the client; the program delivers
    // what is queued itself, what arrived before a failure still goes out,
    // and standard input has no half-close silence.
    static TunnelPolicy stdio(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits);
};
