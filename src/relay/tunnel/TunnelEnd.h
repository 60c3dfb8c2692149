#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtGlobal>

// How one tunnel ended, told once its connections have truly ended (a
// closing pair that the budget gives up later is told then, as given up):
// why, one line for the user if any, and the bytes each peer actually took.
// What each reason means is ReasonTable's.
struct TunnelEnd {
    Q_GADGET
public:
    enum class Reason {
        // The client ended with nothing left to relay, or after its reply.
        ClientClosed,
        // The client's stream broke (a reset, a write it no longer takes).
        ClientFailed,
        // The proxy side ended the tunnel while the client was still sending.
        ProxyClosed,
        // With a proxy stage: the proxy connection failed or its answer
        // refused the tunnel; or the client was told so and its connection
        // ended in order after the error line.
        ProxyFailed,
        // The client ended after its proxy connection had failed.
        ClientClosedAfterProxyFailure,
        // A half-closed client's tunnel had nothing under way for too long.
        HalfCloseSilence,
        // The user or the owner ended it (Disconnect, Connect again, a stop signal).
        Stopped,
        // Bytes the program had to deliver made no progress for too long, or
        // the closing budget gave the tunnel's connections up.
        GivenUp,
        // The program is ending: what is queued can no longer be delivered.
        ProgramEnding,
    };
    Q_ENUM(Reason)

    Reason reason = Reason::Stopped;
    QString message;
    // What the proxy and the client took of what was relayed to them: all
    // of it after an orderly end, less what was still owed when a side was
    // reset.
    qint64 clientToProxy = 0;
    qint64 proxyToClient = 0;
};
Q_DECLARE_METATYPE(TunnelEnd)
