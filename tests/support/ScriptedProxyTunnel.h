#pragma once

#include "LoopbackSocket.h"
#include "SessionHarness.h"

#include <QByteArray>
#include <QString>

// A tunnel through a stand-in that answers 200 and then stays open and silent,
// so that the test speaks as the proxy on its side of the connection.
class ScriptedProxyTunnel {
public:
    static constexpr int Wait = 10000;

    SessionHarness h;
    LoopbackSocket *client = nullptr;
    LoopbackSocket *proxySide = nullptr;
    // What the client gets before the tunnel carries anything: greeting and answer.
    QByteArray head;

    ScriptedProxyTunnel();
    // Empty once the client has its head and the session its tunnel, else what went wrong.
    [[nodiscard]] QString bringUp(int clientReceiveBuffer = 0);
};
