#pragma once

// StandInConnection.h needs the whole LoopbackSocket.
#include "LoopbackSocket.h"
#include "ProxyStandIn.h"
#include "RelayProcess.h"

#include <QString>

// The relay as a process of its own, listening on a free port, behind a proxy
// stand-in that sends its answer, never connects anywhere and closes: every
// client gets a tunnel that the proxy side ends. Options may be changed before
// start().
class CannedRelay {
public:
    // The stand-in's answer: "200 Connection established" unless given.
    explicit CannedRelay(const QByteArray &answer = StandInScript{}.answer);

    // Returns once the relay listens; false with the reason in *why.
    [[nodiscard]] bool start(QString *why);

    ProxyStandIn proxy;
    RelayProcess relay;
    RelayProcess::Options options;
};
