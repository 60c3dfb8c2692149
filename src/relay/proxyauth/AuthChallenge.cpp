#include "AuthChallenge.h"

#include "PrintableText.h"

#include <algorithm>

namespace {

// tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken68Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || QByteArrayView("-._~+/").contains(c);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads one field value; every step moves pos forward, so hostile text ends
// in time linear in its length.
class Reader {
public:
    explicit Reader(const QByteArray &text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text.at(m_pos); }
    qsizetype pos() const { return m_pos; }
    void setPos(qsizetype pos) { m_pos = pos; }

    void skipBlanks()
    {
        while (!atEnd() && isBlank(peek()))
            ++m_pos;
    }
    void skipBlanksAndCommas()
    {
        while (!atEnd() && (isBlank(peek()) || peek() == ','))
            ++m_pos;
    }
    // Past the next comma (or to the end): where a list element begins.
    void skipElement()
    {
        bool quoted = false;
        while (!atEnd()) {
            const char c = m_text.at(m_pos++);
            if (quoted && c == '\\' && !atEnd())
                ++m_pos;
            else if (c == '"')
                quoted = !quoted;
            else if (!quoted && c == ',')
                return;
        }
    }
    QByteArray token()
    {
        const qsizetype start = m_pos;
        while (!atEnd() && isTokenChar(peek()))
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }
    // A token68 that is all that stands before the next comma or the end.
    bool token68(QByteArray *out)
    {
        const qsizetype start = m_pos;
        while (!atEnd() && isToken68Char(peek()))
            ++m_pos;
        if (m_pos == start) {
            return false;
        }
        while (!atEnd() && peek() == '=')
            ++m_pos;
        const qsizetype end = m_pos;
        skipBlanks();
        if (atEnd() || peek() == ',') {
            *out = m_text.mid(start, end - start);
            return true;
        }
        m_pos = start;
        return false;
    }
    // A quoted-string with its backslash escapes undone; false if unended.
    bool quotedString(QByteArray *out)
    {
        ++m_pos; // the opening quote
        QByteArray value;
        while (!atEnd()) {
            const char c = m_text.at(m_pos++);
            if (c == '"') {
                *out = value;
                return true;
            }
            if (c == '\\' && !atEnd())
                value += m_text.at(m_pos++);
            else
                value += c;
        }
        return false;
    }

private:
    const QByteArray &m_text;
    qsizetype m_pos = 0;
};

// Reads `name = value` at the reader's place; false (and the place unchanged)
// when what stands there is not one, such as the next challenge's scheme.
bool authParam(Reader &r, QByteArray *name, QByteArray *value)
{
    const qsizetype start = r.pos();
    *name = r.token();
    r.skipBlanks();
    if (name->isEmpty() || r.peek() != '=') {
        r.setPos(start);
        return false;
    }
    r.setPos(r.pos() + 1);
    r.skipBlanks();
    if (r.peek() == '"')
        return r.quotedString(value);
    *value = r.token();
    return true;
}

// Where the challenge's parameters end: at the end, or before a word that is
// not followed by '=' (the next scheme).
void readParams(Reader &r, AuthChallenge &c)
{
    for (;;) {
        r.skipBlanksAndCommas();
        if (r.atEnd())
            return;
        QByteArray name;
        QByteArray value;
        const qsizetype start = r.pos();
        if (!authParam(r, &name, &value)) {
            // An unended quoted string: nothing after it can be read.
            if (r.pos() != start)
                return;
            // A bare token: the next challenge, unless it is junk.
            const QByteArray word = r.token();
            r.setPos(start);
            if (!word.isEmpty())
                return;
            r.skipElement();
            continue;
        }
        if (c.params.size() < AuthChallenge::MaxParams)
            c.params.append({name, value});
        r.skipBlanks();
        if (!r.atEnd() && r.peek() != ',')
            r.skipElement();
    }
}

} // namespace

QByteArray AuthChallenge::param(QByteArrayView name) const
{
    for (const auto &p : params) {
        if (p.first.compare(name, Qt::CaseInsensitive) == 0)
            return p.second;
    }
    return {};
}

bool AuthChallenge::hasParam(QByteArrayView name) const
{
    for (const auto &p : params) {
        if (p.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool AuthChallenge::holdsControl() const
{
    const auto control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    };
    for (const auto &p : params) {
        if (std::any_of(p.first.begin(), p.first.end(), control) || std::any_of(p.second.begin(), p.second.end(), control))
            return true;
    }
    return std::any_of(token68.begin(), token68.end(), control);
}

QByteArray AuthChallenge::describe() const
{
    QByteArray text = PrintableText::of(scheme);
    if (hasParam("realm"))
        text += " realm=\"" + PrintableText::of(param("realm")).replace('"', "\\x22") + '"';
    return text;
}

QList<AuthChallenge> AuthChallenge::parse(const QList<QByteArray> &fieldValues)
{
    QList<AuthChallenge> challenges;
    for (const QByteArray &value : fieldValues) {
        Reader r(value);
        for (;;) {
            r.skipBlanksAndCommas();
            if (r.atEnd() || challenges.size() >= MaxChallenges)
                break;
            AuthChallenge c;
            c.scheme = r.token();
            if (c.scheme.isEmpty() || (!r.atEnd() && !isBlank(r.peek()) && r.peek() != ',')) {
                r.skipElement();
                continue;
            }
            r.skipBlanks();
            if (!r.token68(&c.token68))
                readParams(r, c);
            challenges.append(c);
        }
    }
    return challenges;
}
