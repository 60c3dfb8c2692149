#pragma once

#include "ProxyAnswer.h"

#include <QByteArray>

// Reads away the body of a refused answer (a 407's page) on a connection that
// is to carry the next request, so that the next answer starts where the body
// ends: by its length or its chunked encoding. A body too big to be worth
// reading, or one that breaks its own framing, makes the connection useless
// (Unusable): the next request goes on a new one.
class AnswerBodyReader {
public:
    enum class State { Reading, Done, Unusable };

    // More than this is not read away; a new connection is cheaper.
    static constexpr qint64 MaxBody = 1024 * 1024;
    // Longest chunk-size line or trailer line.
    static constexpr qsizetype MaxLine = 4096;

    AnswerBodyReader() = default;
    // For an answer with ProxyAnswer::BodyEnd::Length or ::Chunked.
    AnswerBodyReader(ProxyAnswer::BodyEnd end, qint64 length);

    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    // With Done: what came after the body (the start of the next answer);
    // more than ProxyAnswer::MaxHeader of it makes the connection Unusable.
    QByteArray takeRest() { return std::exchange(m_rest, {}); }

private:
    enum class Step { Data, SizeLine, DataEnd, Trailer };

    bool takeLine(const QByteArray &bytes, qsizetype &pos, QByteArray *line);
    bool chunkSize(const QByteArray &line);
    State keepRestBounded();

    State m_state = State::Done;
    Step m_step = Step::Data;
    bool m_chunked = false;
    qint64 m_left = 0;
    qint64 m_total = 0;
    QByteArray m_line;
    QByteArray m_rest;
};
