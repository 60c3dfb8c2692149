#include "ProxyAnswer.h"

#include <utility>

namespace {

const QByteArray HttpPrefix = QByteArrayLiteral("HTTP/");

// The end of the header: an empty line, its line ends CR LF or a bare LF.
qsizetype headerEnd(const QByteArray &header, qsizetype from, qsizetype *endLength)
{
    // Looks back from each line feed, so a search begun at the newest bytes still finds an empty
    // line split between two calls: with "\r\n\r" stored and "\n" arriving, i - 1 and i - 2 lie in
    // the older bytes.
    for (qsizetype i = header.indexOf('\n', from); i >= 0; i = header.indexOf('\n', i + 1)) {
        if (i >= 1 && header.at(i - 1) == '\n') {
            *endLength = 1;
            return i + 1;
        }
        if (i >= 2 && header.at(i - 1) == '\r' && header.at(i - 2) == '\n') {
            *endLength = 2;
            return i + 1;
        }
    }
    return -1;
}

QByteArray quoted(QByteArrayView text)
{
    QByteArray out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        if (out.size() >= ProxyAnswer::MaxQuoted) {
            out += "...";
            break;
        }
    }
    return out;
}

} // namespace

ProxyAnswer::State ProxyAnswer::feed(const QByteArray &bytes)
{
    if (m_state != State::Incomplete)
        return m_state;
    // Line ends among the new bytes; the empty line may begin in the bytes before them.
    const qsizetype from = m_header.size();
    m_header += bytes;
    // Refused at once if it cannot be an HTTP answer (a server that speaks first, say).
    const bool plausible = m_header.size() >= HttpPrefix.size() ? m_header.startsWith(HttpPrefix)
                                                                : HttpPrefix.startsWith(m_header);
    if (!plausible) {
        m_state = State::Malformed;
        return m_state;
    }
    qsizetype endLength = 0;
    const qsizetype end = headerEnd(m_header, from, &endLength);
    if (end < 0) {
        if (m_header.size() > MaxHeader) {
            m_tooLong = true;
            m_state = State::Malformed;
        }
        return m_state;
    }
    if (end > MaxHeader) {
        m_tooLong = true;
        m_state = State::Malformed;
        return m_state;
    }
    m_rest = m_header.mid(end);
    m_header.truncate(end);
    const qsizetype firstEnd = m_header.indexOf('\n');
    m_state = judgeStatusLine(m_header.left(firstEnd).chopped(m_header.at(firstEnd - 1) == '\r' ? 1 : 0));
    if (m_state != State::Accepted)
        m_rest.clear();
    return m_state;
}

// "HTTP/1.x 200 reason": version, one space, three digits, then a space or the end.
ProxyAnswer::State ProxyAnswer::judgeStatusLine(const QByteArray &line) const
{
    const qsizetype space = line.indexOf(' ');
    if (space < 0 || line.size() < space + 4)
        return State::Malformed;
    const QByteArray code = line.mid(space + 1, 3);
    for (char c : code) {
        if (c < '0' || c > '9')
            return State::Malformed;
    }
    if (line.size() > space + 4 && line.at(space + 4) != ' ')
        return State::Malformed;
    return code == "200" ? State::Accepted : State::Refused;
}

QByteArray ProxyAnswer::statusLine() const
{
    qsizetype end = m_header.indexOf('\n');
    if (end < 0)
        end = m_header.size();
    else if (end > 0 && m_header.at(end - 1) == '\r')
        --end;
    return quoted(QByteArrayView(m_header).first(end));
}

QByteArray ProxyAnswer::problem() const
{
    switch (m_state) {
    case State::Incomplete:
    case State::Accepted:
        return {};
    case State::Refused:
        return "proxy answered \"" + statusLine() + '"';
    case State::Malformed:
        // Both kinds of Malformed quote m_header, which feed() keeps for this; m_tooLong tells
        // them apart.
        if (m_tooLong)
            return "proxy's answer has no end within " + QByteArray::number(MaxHeader) + " bytes: \"" + statusLine()
                   + '"';
        return "proxy's answer is not HTTP: \"" + statusLine() + '"';
    }
    return {};
}

QByteArray ProxyAnswer::problemAtEnd() const
{
    // Goes by the buffer alone and does not look at the state, so it is meant for a connection
    // that ended while still Incomplete.
    if (m_header.isEmpty())
        return "proxy closed the connection without answering";
    return "proxy closed the connection in the middle of its answer \"" + statusLine() + '"';
}
