/*
 * Makes the CONNECT request, then feeds the proxy's bytes to m_answer and emits established() or
 * failed() once that has a verdict.
 */
#include "PlainProxyHandshake.h"

#include "TunnelMessages.h"

PlainProxyHandshake::PlainProxyHandshake(const TunnelSettings &settings, QObject *parent)
    : ProxyHandshake(parent), m_settings(settings)
{
}

QByteArray PlainProxyHandshake::firstRequest()
{
    return TunnelMessages::connectRequestText(m_settings.txtDest(), m_settings.txtDestPort());
}

void PlainProxyHandshake::takeProxyData(const QByteArray &bytes)
{
    // Once the answer is settled, later bytes are ignored, so no second signal follows.
    if (m_answer.state() != ProxyAnswer::State::Incomplete)
        return;
    m_seen += bytes;
    switch (m_answer.feed(bytes)) {
    case ProxyAnswer::State::Incomplete:
        return;
    case ProxyAnswer::State::Accepted: {
        const QByteArray rest = m_answer.takeRest();
        // With 100 bytes seen and 20 left over, the answer's text is the first 80.
        Q_EMIT established(m_seen.first(m_seen.size() - rest.size()), rest);
        return;
    }
    case ProxyAnswer::State::Refused:
    case ProxyAnswer::State::Malformed:
        Q_EMIT failed(QString::fromLatin1(m_answer.problem()));
        return;
    }
}

void PlainProxyHandshake::takeProxyEnd()
{
    if (m_answer.state() == ProxyAnswer::State::Incomplete)
        Q_EMIT failed(QString::fromLatin1(m_answer.problemAtEnd()));
}
