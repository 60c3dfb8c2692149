#pragma once

#include "ClientOwner.h"
#include "ClientTuple.h"

// Linux's socket diagnostics (NETLINK_SOCK_DIAG), asked who owns the client's
// end of a connection: one inet_diag_req_v2 request for the exact four-tuple
// of the client's socket, whose reply carries idiag_uid (what `ss -e` shows).
// The kernel answers inside the send call, so the reply is read without
// waiting: one round trip, no blocking.
//
// An object keeps its netlink socket open for all its questions, so that a
// question needs no new descriptor (the client just accepted may have taken
// the last one the process may have); one that could not be opened is tried
// again at the next question.
class SocketDiagnostics {
public:
    SocketDiagnostics();
    ~SocketDiagnostics();
    SocketDiagnostics(const SocketDiagnostics &) = delete;
    SocketDiagnostics &operator=(const SocketDiagnostics &) = delete;

    // On the socket kept open.
    ClientOwner::Answer ask(const ClientTuple &tuple);
    // On a socket opened for this one question.
    static ClientOwner::Answer askOnce(const ClientTuple &tuple);

private:
    bool open();

    int m_fd = -1;
    int m_error = 0;
    // The number of the last question: a reply to an earlier one, left
    // unread on the kept socket, is passed over.
    quint32 m_seq = 0;
};
