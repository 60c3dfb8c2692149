#include "AnswerBodyReader.h"

AnswerBodyReader::AnswerBodyReader(ProxyAnswer::BodyEnd end, qint64 length)
{
    switch (end) {
    case ProxyAnswer::BodyEnd::Length:
        m_left = length;
        m_state = length < 0 || length > MaxBody ? State::Unusable : State::Reading;
        m_step = Step::Data;
        break;
    case ProxyAnswer::BodyEnd::Chunked:
        m_chunked = true;
        m_state = State::Reading;
        m_step = Step::SizeLine;
        break;
    case ProxyAnswer::BodyEnd::Close:
        m_state = State::Unusable;
        break;
    }
    if (m_state == State::Reading && !m_chunked && m_left == 0)
        m_state = State::Done;
}

// One line (CR LF or a bare LF) from bytes at pos, joined with what an
// earlier chunk left; false when the line is not complete yet.
bool AnswerBodyReader::takeLine(const QByteArray &bytes, qsizetype &pos, QByteArray *line)
{
    const qsizetype lf = bytes.indexOf('\n', pos);
    if (lf < 0) {
        m_line += QByteArrayView(bytes).sliced(pos);
        pos = bytes.size();
        if (m_line.size() > MaxLine)
            m_state = State::Unusable;
        return false;
    }
    m_line += QByteArrayView(bytes).sliced(pos, lf - pos);
    pos = lf + 1;
    if (m_line.endsWith('\r'))
        m_line.chop(1);
    *line = std::exchange(m_line, {});
    if (line->size() > MaxLine)
        m_state = State::Unusable;
    return m_state != State::Unusable;
}

// "1a;name=value": hexadecimal digits, then extensions that are ignored.
bool AnswerBodyReader::chunkSize(const QByteArray &line)
{
    qint64 size = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const char c = line.at(i);
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        size = size * 16 + digit;
        if (size > MaxBody)
            return false;
    }
    if (i == 0)
        return false;
    for (; i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'); ++i) {
    }
    if (i < line.size() && line.at(i) != ';')
        return false;
    m_left = size;
    return true;
}

AnswerBodyReader::State AnswerBodyReader::feed(const QByteArray &bytes)
{
    if (m_state != State::Reading) {
        if (m_state == State::Done)
            m_rest += bytes;
        return keepRestBounded();
    }
    qsizetype pos = 0;
    QByteArray line;
    while (m_state == State::Reading && pos < bytes.size()) {
        switch (m_step) {
        case Step::Data: {
            const qint64 n = qMin<qint64>(m_left, bytes.size() - pos);
            pos += n;
            m_left -= n;
            m_total += n;
            if (m_total > MaxBody) {
                m_state = State::Unusable;
            } else if (m_left == 0) {
                if (m_chunked)
                    m_step = Step::DataEnd;
                else
                    m_state = State::Done;
            }
            break;
        }
        case Step::SizeLine:
            if (!takeLine(bytes, pos, &line))
                break;
            if (!chunkSize(line)) {
                m_state = State::Unusable;
            } else if (m_left == 0) {
                m_step = Step::Trailer;
            } else {
                m_step = Step::Data;
            }
            break;
        case Step::DataEnd:
            if (!takeLine(bytes, pos, &line))
                break;
            if (!line.isEmpty())
                m_state = State::Unusable;
            else
                m_step = Step::SizeLine;
            break;
        case Step::Trailer:
            if (!takeLine(bytes, pos, &line))
                break;
            m_total += line.size();
            if (m_total > MaxBody)
                m_state = State::Unusable;
            else if (line.isEmpty())
                m_state = State::Done;
            break;
        }
    }
    if (m_state == State::Done)
        m_rest = bytes.mid(pos);
    return keepRestBounded();
}

// What comes after the body before our next request: bounded, as everything
// a proxy sends.
AnswerBodyReader::State AnswerBodyReader::keepRestBounded()
{
    if (m_state == State::Done && m_rest.size() > ProxyAnswer::MaxHeader) {
        m_rest.clear();
        m_state = State::Unusable;
    }
    return m_state;
}
