#include "TunnelHandshake.h"

#include "SecretBytes.h"

#include <utility>

TunnelHandshake::TunnelHandshake(TunnelPolicy::StageMaker makeStage, int answerTimeoutMs, QObject *parent)
    : QObject(parent), m_makeStage(std::move(makeStage))
{
    m_answerTimer.setSingleShot(true);
    m_answerTimer.setInterval(answerTimeoutMs);
    connect(&m_answerTimer, &QTimer::timeout, this, &TunnelHandshake::timedOut);
}

TunnelHandshake::~TunnelHandshake()
{
    SecretBytes::wipe(m_waitingLeg);
}

bool TunnelHandshake::begin(const ProxyEndpoint &proxy)
{
    m_stage = m_makeStage ? m_makeStage(proxy) : nullptr;
    if (!m_stage)
        return false;
    ProxyHandshake *stage = m_stage;
    stage->setParent(this);
    connect(stage, &ProxyHandshake::established, this, [this](const QByteArray &answer, const QByteArray &bytes) {
        m_running = false;
        m_answerTimer.stop();
        Q_EMIT established(answer, bytes);
    });
    connect(stage, &ProxyHandshake::failed, this, &TunnelHandshake::failed);
    connect(stage, &ProxyHandshake::sendRequest, this, &TunnelHandshake::sendLeg);
    connect(stage, &ProxyHandshake::reconnectAndSend, this, [this](const QByteArray &request) {
        SecretBytes::wipe(m_waitingLeg);
        m_waitingLeg = request;
        Q_EMIT reconnect();
    });
    // The proxy's time limit is not the person's.
    connect(stage, &ProxyHandshake::waitingForPerson, this, [this](bool waiting) {
        m_waitingForPerson = waiting;
        if (!m_running)
            return;
        if (waiting)
            m_answerTimer.stop();
        else
            m_answerTimer.start();
    });
    m_running = true;
    m_answerTimer.start();
    return true;
}

void TunnelHandshake::stop()
{
    m_running = false;
    m_waitingForPerson = false;
    m_answerTimer.stop();
    SecretBytes::wipe(m_waitingLeg);
}
