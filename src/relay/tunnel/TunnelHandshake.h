#pragma once

#include "ProxyHandshake.h"
#include "TunnelPolicy.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

// The proxy stage's part of one tunnel, for its engine: the stage made for
// the proxy fixed when the tunnel began, the answer time limit over the
// whole handshake, and a later leg that waits for its new connection. The
// legs carry credentials: they go to the proxy and nowhere else, and the
// waiting copy is wiped once sent or given up.
class TunnelHandshake final : public QObject {
    Q_OBJECT
public:
    TunnelHandshake(TunnelPolicy::StageMaker makeStage, int answerTimeoutMs, QObject *parent);
    ~TunnelHandshake() override;

    // Makes the stage for this proxy and starts the time limit; false when
    // the policy has none (the CONNECT text is then the engine's own).
    bool begin(const ProxyEndpoint &proxy);
    bool isActive() const { return m_stage != nullptr; }
    QByteArray firstRequest() { return m_stage->firstRequest(); }
    void takeProxyData(const QByteArray &bytes) { m_stage->takeProxyData(bytes); }
    void takeProxyEnd() { m_stage->takeProxyEnd(); }
    // The leg for a new connection, once that is up (the caller sends and wipes it).
    bool hasWaitingLeg() const { return !m_waitingLeg.isEmpty(); }
    QByteArray takeWaitingLeg() { return std::exchange(m_waitingLeg, {}); }
    // The handshake is over (decided, or its tunnel ended): no time limit,
    // no leg waits.
    void stop();
    // The stage waits for a person (the window's dialog); meanwhile the
    // answer's time limit is paused, and starts afresh once they answered.
    bool waitsForPerson() const { return m_waitingForPerson; }

Q_SIGNALS:
    void established(const QByteArray &finalAnswer, const QByteArray &tunnelBytes);
    void failed(const QString &message);
    // The proxy gave no final answer within the time limit.
    void timedOut();
    // The next leg, on the same connection.
    void sendLeg(const QByteArray &request);
    // The next leg goes on a new connection to the same proxy: it waits.
    void reconnect();

private:
    TunnelPolicy::StageMaker m_makeStage;
    QPointer<ProxyHandshake> m_stage;
    QByteArray m_waitingLeg;
    QTimer m_answerTimer;
    // Between begin() and the decision or stop().
    bool m_running = false;
    bool m_waitingForPerson = false;
};
