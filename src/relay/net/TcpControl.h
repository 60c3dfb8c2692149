#pragma once

#include "TimeLimits.h"

#include <QtGlobal>

// The kernel's TCP calls that GiveUpRule's decisions rest on, in one place:
// what a peer has acknowledged (its progress), what it still owes, the
// keepalive that finds a peer that is gone, and the resetting close.
class TcpControl {
public:
    TcpControl() = delete;

    // Bytes written to the kernel on fd that its peer has not acknowledged yet.
    static qint64 unacknowledgedBytes(int fd);
    // Bytes the peer of fd has acknowledged since the connection began, as the
    // kernel counts them; 0 where it does not tell (not TCP).
    static qint64 acknowledgedBytes(int fd);
    // Keepalive probes as limits say, so that the kernel fails a connection
    // whose peer is gone (TCP_USER_TIMEOUT is not used: GiveUpRule says why).
    static void watchForDeadPeer(int fd, const TimeLimits &limits);
    // Closes fd with a reset (SO_LINGER 0): whatever it still held is dropped
    // and the peer is told so.
    static void resetAndClose(int fd);
};
