#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// The proxy's answer to the CONNECT request, read as its bytes arrive: the
// status line and header lines up to the empty line. Whatever follows the
// empty line is the destination's and is handed back untouched.
//
// Read defensively: the header is capped, an answer that does not begin like
// an HTTP status line is refused as soon as that shows, and only the status
// 200 opens the tunnel. Interim answers (1xx, such as "100 Continue" or "103
// Early Hints") before the final one are skipped, their bytes counted
// against the same cap.
class ProxyAnswer {
public:
    enum class State { Incomplete, Accepted, Refused, Malformed };

    static constexpr qsizetype MaxHeader = 16 * 1024;

    // Takes the next bytes from the proxy. Once the state is no longer
    // Incomplete, further bytes are not looked at.
    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    // With Accepted: the bytes that came after the empty line, the
    // destination's. With Refused: the start of the answer's body (the
    // proxy's page about the refusal, and whatever follows it).
    QByteArray takeRest() { return std::exchange(m_rest, {}); }
    // The status line (or as much of the first line as arrived), without its
    // line end, as PrintableText quotes it.
    QByteArray statusLine() const;
    // Why the answer is no good, as one line for the user; empty while
    // Incomplete or Accepted.
    QByteArray problem() const;
    // The proxy closed before its answer was complete.
    QByteArray problemAtEnd() const;

    // Once complete (Accepted or Refused): the status line and header lines up
    // to and including the empty line, as they came.
    QByteArray header() const { return m_state == State::Incomplete ? QByteArray() : m_header; }
    // The three-digit status; 0 until the status line is judged.
    int statusCode() const { return m_status; }
    // The values of every header field of that name (compared without case),
    // in order, blanks around them taken off; a line folded onto the next
    // (obsolete, but allowed) is one value.
    QList<QByteArray> fieldValues(QByteArrayView name) const;

    // How the body of a refused answer ends, so that the connection can carry
    // another request after it: a length, chunked encoding, or only the
    // connection's end (a body that cannot be read away).
    enum class BodyEnd { Length, Chunked, Close };
    BodyEnd bodyEnd() const;
    // With BodyEnd::Length: the length.
    qint64 contentLength() const;
    // The proxy will read another request on this connection after the body:
    // HTTP/1.1 unless "Connection: close", HTTP/1.0 only with "keep-alive".
    bool keepsConnection() const;

private:
    State judgeStatusLine(const QByteArray &line);
    static bool isInterim(int status);

    State m_state = State::Incomplete;
    QByteArray m_header;
    QByteArray m_rest;
    bool m_tooLong = false;
    // Bytes of the interim (1xx) answers skipped before this one.
    qsizetype m_interimBytes = 0;
    int m_status = 0;
};
