#include "TcpControl.h"

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

qint64 TcpControl::unacknowledgedBytes(int fd)
{
    int n = 0;
    return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

qint64 TcpControl::acknowledgedBytes(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return 0;
    return qint64(info.tcpi_bytes_acked);
}

void TcpControl::watchForDeadPeer(int fd, const TimeLimits &limits)
{
    // The kernel counts keepalive times in whole seconds.
    const auto seconds = [](int ms) { return qMax(1, (ms + 999) / 1000); };
    const int on = 1;
    const int idle = seconds(limits.keepAliveIdle);
    const int interval = seconds(limits.keepAliveInterval);
    const int probes = qMax(1, limits.keepAliveProbes);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void TcpControl::resetAndClose(int fd)
{
    const linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}
