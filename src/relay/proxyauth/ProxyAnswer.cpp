#include "ProxyAnswer.h"

#include "PrintableText.h"

#include <utility>

namespace {

const QByteArray HttpPrefix = QByteArrayLiteral("HTTP/");

// The end of the header: an empty line, its line ends CR LF or a bare LF.
qsizetype headerEnd(const QByteArray &header, qsizetype from, qsizetype *endLength)
{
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

// Whether a comma-separated field value names the token (without case).
bool listHas(const QByteArray &value, QByteArrayView token)
{
    const QList<QByteArray> items = value.split(',');
    for (const QByteArray &item : items) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

ProxyAnswer::State ProxyAnswer::feed(const QByteArray &bytes)
{
    if (m_state != State::Incomplete)
        return m_state;
    QByteArray pending = bytes;
    // Each turn reads one answer; an interim one (1xx) is let go and the
    // bytes after it are the next answer's. Every turn but the last takes a
    // whole header out of pending, so the loop ends.
    for (;;) {
        // Line ends among the new bytes; the empty line may begin in the bytes before them.
        const qsizetype from = m_header.size();
        m_header += std::exchange(pending, {});
        // Refused at once if it cannot be an HTTP answer (a server that speaks first, say).
        const bool plausible = m_header.size() >= HttpPrefix.size() ? m_header.startsWith(HttpPrefix)
                                                                    : HttpPrefix.startsWith(m_header);
        if (!plausible) {
            m_state = State::Malformed;
            return m_state;
        }
        // Interim answers count towards the cap, so that endless ones end too.
        qsizetype endLength = 0;
        const qsizetype end = headerEnd(m_header, from, &endLength);
        if (end < 0) {
            if (m_interimBytes + m_header.size() > MaxHeader) {
                m_tooLong = true;
                m_state = State::Malformed;
            }
            return m_state;
        }
        if (m_interimBytes + end > MaxHeader) {
            m_tooLong = true;
            m_state = State::Malformed;
            return m_state;
        }
        m_rest = m_header.mid(end);
        m_header.truncate(end);
        const qsizetype firstEnd = m_header.indexOf('\n');
        m_state = judgeStatusLine(m_header.left(firstEnd).chopped(m_header.at(firstEnd - 1) == '\r' ? 1 : 0));
        if (m_state == State::Malformed)
            m_rest.clear();
        if (m_state != State::Refused || !isInterim(m_status))
            return m_state;
        m_interimBytes += m_header.size();
        m_header.clear();
        m_status = 0;
        m_state = State::Incomplete;
        pending = std::exchange(m_rest, {});
        if (pending.isEmpty())
            return m_state;
    }
}

// RFC 9110 15.2: 1xx answers come before the final one and are skipped,
// except 101, which switches the connection to another protocol: that is an
// answer, and not a tunnel.
bool ProxyAnswer::isInterim(int status)
{
    return status >= 100 && status < 200 && status != 101;
}

// "HTTP/1.x 200 reason": version, one space, three digits, then a space or the end.
ProxyAnswer::State ProxyAnswer::judgeStatusLine(const QByteArray &line)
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
    m_status = code.toInt();
    return code == "200" ? State::Accepted : State::Refused;
}

QList<QByteArray> ProxyAnswer::fieldValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    if (m_state == State::Incomplete || m_state == State::Malformed)
        return values;
    bool inField = false;
    // The lines after the status line; the last is the empty one.
    const QList<QByteArray> lines = m_header.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (inField)
                values.last() = (values.last() + ' ' + line.trimmed()).trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        inField = colon > 0 && QByteArrayView(line).first(colon).compare(name, Qt::CaseInsensitive) == 0;
        if (inField)
            values.append(line.mid(colon + 1).trimmed());
    }
    return values;
}

ProxyAnswer::BodyEnd ProxyAnswer::bodyEnd() const
{
    // Transfer-Encoding wins over Content-Length; an encoding that does not
    // end in chunked leaves only the connection's end.
    const QList<QByteArray> encodings = fieldValues("Transfer-Encoding");
    if (!encodings.isEmpty()) {
        const QList<QByteArray> last = encodings.constLast().split(',');
        return last.constLast().trimmed().compare("chunked", Qt::CaseInsensitive) == 0 ? BodyEnd::Chunked
                                                                                       : BodyEnd::Close;
    }
    const QList<QByteArray> lengths = fieldValues("Content-Length");
    if (lengths.isEmpty())
        return BodyEnd::Close;
    // Several fields, or a list, are good only when they all agree.
    std::optional<qint64> length;
    for (const QByteArray &field : lengths) {
        for (const QByteArray &item : field.split(',')) {
            const QByteArray digits = item.trimmed();
            bool ok = !digits.isEmpty() && digits.size() <= 15;
            for (char c : digits)
                ok = ok && c >= '0' && c <= '9';
            if (!ok || (length && *length != digits.toLongLong()))
                return BodyEnd::Close;
            length = digits.toLongLong();
        }
    }
    return length ? BodyEnd::Length : BodyEnd::Close;
}

qint64 ProxyAnswer::contentLength() const
{
    if (bodyEnd() != BodyEnd::Length)
        return -1;
    return fieldValues("Content-Length").constFirst().split(',').constFirst().trimmed().toLongLong();
}

bool ProxyAnswer::keepsConnection() const
{
    if (m_state == State::Incomplete || m_state == State::Malformed)
        return false;
    const QList<QByteArray> connection = fieldValues("Connection") + fieldValues("Proxy-Connection");
    for (const QByteArray &value : connection) {
        if (listHas(value, "close"))
            return false;
    }
    if (m_header.startsWith("HTTP/1.0")) {
        for (const QByteArray &value : connection) {
            if (listHas(value, "keep-alive"))
                return true;
        }
        return false;
    }
    return true;
}

QByteArray ProxyAnswer::statusLine() const
{
    qsizetype end = m_header.indexOf('\n');
    if (end < 0)
        end = m_header.size();
    else if (end > 0 && m_header.at(end - 1) == '\r')
        --end;
    return PrintableText::of(QByteArrayView(m_header).first(end));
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
        if (m_tooLong)
            return "proxy's answer has no end within " + QByteArray::number(MaxHeader) + " bytes: \"" + statusLine()
                   + '"';
        return "proxy's answer is not HTTP: \"" + statusLine() + '"';
    }
    return {};
}

QByteArray ProxyAnswer::problemAtEnd() const
{
    if (m_header.isEmpty())
        return "proxy closed the connection without answering";
    return "proxy closed the connection in the middle of its answer \"" + statusLine() + '"';
}
