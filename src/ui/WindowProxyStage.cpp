#include "WindowProxyStage.h"

#include "CredentialSource.h"
#include "ProxyAuthSettings.h"

#include <utility>

namespace {

constexpr int ProxyAuthenticationRequired = 407;

// The status code of an answer's first line ("HTTP/1.1 407 ..."); 0 when
// the line is no HTTP status line.
int statusOf(const QByteArray &line)
{
    if (!line.startsWith("HTTP/"))
        return 0;
    const qsizetype space = line.indexOf(' ');
    if (space < 0 || line.size() < space + 4)
        return 0;
    const QByteArray code = line.mid(space + 1, 3);
    for (const char c : code) {
        if (c < '0' || c > '9')
            return 0;
    }
    if (line.size() > space + 4 && line[space + 4] != ' ' && line[space + 4] != '\r')
        return 0;
    return code.toInt();
}

} // namespace

WindowProxyStage::WindowProxyStage(std::function<Target()> target, const QString &proxyLabel,
                                   std::unique_ptr<CredentialSource> source, QObject *parent)
    : ProxyHandshake(parent),
      m_handshake(new AuthenticatingHandshake(std::move(target), proxyLabel, ProxyAuthSettings::AllSchemes,
                                              std::move(source), this))
{
    connect(m_handshake, &ProxyHandshake::sendRequest, this, &ProxyHandshake::sendRequest);
    connect(m_handshake, &ProxyHandshake::reconnectAndSend, this, &ProxyHandshake::reconnectAndSend);
    connect(m_handshake, &ProxyHandshake::established, this, &ProxyHandshake::established);
    connect(m_handshake, &ProxyHandshake::failed, this, &ProxyHandshake::failed);
    connect(m_handshake, &ProxyHandshake::waitingForPerson, this, &ProxyHandshake::waitingForPerson);
}

WindowProxyStage::~WindowProxyStage() = default;

QByteArray WindowProxyStage::firstRequest()
{
    return m_handshake->firstRequest();
}

void WindowProxyStage::takeProxyData(const QByteArray &bytes)
{
    switch (m_mode) {
    case Mode::Authenticating:
        m_handshake->takeProxyData(bytes);
        return;
    case Mode::PassedOn:
        return;
    case Mode::StatusLine:
        m_read += bytes;
        judge();
        return;
    }
}

void WindowProxyStage::takeProxyEnd()
{
    switch (m_mode) {
    case Mode::Authenticating:
        m_handshake->takeProxyEnd();
        return;
    case Mode::PassedOn:
        return;
    case Mode::StatusLine:
        // What came before the end is the client's, as it always was.
        passOn();
        return;
    }
}

// Status line by status line: interim answers (1xx) are read past to the
// answer that decides; their bytes stay with what is passed on.
void WindowProxyStage::judge()
{
    for (;;) {
        const qsizetype end = m_read.indexOf('\n', m_answerAt);
        if (end < 0) {
            if (m_read.size() > StatusLineLimit)
                passOn();
            return;
        }
        const int status = statusOf(m_read.mid(m_answerAt, end - m_answerAt));
        if (status == ProxyAuthenticationRequired) {
            authenticate();
            return;
        }
        if (status < 100 || status > 199) {
            passOn();
            return;
        }
        // An interim answer ends at its empty line; what follows it decides.
        qsizetype blank = m_read.indexOf("\r\n\r\n", end - 1);
        qsizetype after = blank < 0 ? -1 : blank + 4;
        const qsizetype bare = m_read.indexOf("\n\n", end);
        if (bare >= 0 && (after < 0 || bare + 2 < after))
            after = bare + 2;
        if (after < 0) {
            if (m_read.size() > StatusLineLimit)
                passOn();
            return;
        }
        m_answerAt = after;
    }
}

void WindowProxyStage::passOn()
{
    m_mode = Mode::PassedOn;
    const QByteArray read = std::exchange(m_read, {});
    Q_EMIT established(read, {});
}

void WindowProxyStage::authenticate()
{
    m_mode = Mode::Authenticating;
    // The handshake reads the 407 itself; interim answers before it are done with.
    const QByteArray read = std::exchange(m_read, {}).mid(m_answerAt);
    m_handshake->takeProxyData(read);
}
