#pragma once

#include "LoopbackListener.h"

#include <QByteArray>
#include <QObject>

// A destination for long runs: each connection gets its own short reply,
// "reply <n>." with n counting from 1, and is then closed in an orderly way.
// Finished connections are deleted, so a run of thousands keeps nothing.
class ReplyingDestination : public QObject {
    Q_OBJECT
public:
    explicit ReplyingDestination(QObject *parent = nullptr);

    quint16 port() const { return m_listener.port(); }
    int served() const { return m_served; }
    static QByteArray reply(int n);

private:
    LoopbackListener m_listener;
    int m_served = 0;
};
