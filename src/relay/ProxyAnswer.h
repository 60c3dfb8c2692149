#pragma once

#include <QByteArray>

// The proxy's answer to the CONNECT request, read as its bytes arrive: the
// status line and header lines up to the empty line. Whatever follows the
// empty line is the destination's and is handed back untouched.
//
// Read defensively: the header is capped, an answer that does not begin like
// an HTTP status line is refused as soon as that shows, and only the status
// 200 opens the tunnel.
class ProxyAnswer {
public:
    enum class State { Incomplete, Accepted, Refused, Malformed };

    static constexpr qsizetype MaxHeader = 16 * 1024;
    // Longest status line quoted in a message.
    static constexpr qsizetype MaxQuoted = 200;

    // Takes the next bytes from the proxy. Once the state is no longer
    // Incomplete, further bytes are not looked at.
    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    // With Accepted: the bytes that came after the empty line.
    QByteArray takeRest() { return std::exchange(m_rest, {}); }
    // The status line (or as much of the first line as arrived), without its
    // line end, with bytes that are not printable ASCII shown as \xNN; cut to MaxQuoted.
    QByteArray statusLine() const;
    // Why the answer is no good, as one line for the user; empty while
    // Incomplete or Accepted.
    QByteArray problem() const;
    // The proxy closed before its answer was complete.
    QByteArray problemAtEnd() const;

private:
    State judgeStatusLine(const QByteArray &line) const;

    State m_state = State::Incomplete;
    QByteArray m_header;
    QByteArray m_rest;
    bool m_tooLong = false;
};
