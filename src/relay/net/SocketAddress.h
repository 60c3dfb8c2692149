#pragma once

#include <QHostAddress>
#include <QString>

#include <sys/socket.h>

// The conversions between Qt's addresses and the socket calls' that a TCP
// connection of the socket layer needs, and the one option every such
// connection gets.
class SocketAddress {
public:
    // The peer of a connected descriptor: its address as text (an IPv4 peer
    // of an IPv6 socket in its IPv4 form) and its port; empty and 0 if unknown.
    struct Peer {
        QString text;
        quint16 port = 0;
    };
    static Peer peerOf(int fd);

    // address:port in the form connect() takes; returns its length.
    static socklen_t toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *ss);

    // Interactive traffic (a keystroke, a 1-byte round trip) must not wait for
    // Nagle's algorithm; bulk data goes out in large writes anyway.
    static void setNoDelay(int fd);
};
