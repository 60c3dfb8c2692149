#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

class LoopbackSocket;

// A proxy stand-in on [::1] at a kernel-chosen port: it records what each
// connection sends and answers a complete request with a fixed text, never
// connecting anywhere. The shared stand-in listens on 127.0.0.1 only.
class Ipv6CannedProxy : public QObject {
    Q_OBJECT
public:
    explicit Ipv6CannedProxy(const QByteArray &answer, QObject *parent = nullptr);
    ~Ipv6CannedProxy() override;

    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    int connectionCount() const { return int(m_connections.size()); }
    QByteArray received(int i = 0) const;

private:
    void onReadable();

    QByteArray m_answer;
    int m_fd = -1;
    quint16 m_port = 0;
    QPointer<QSocketNotifier> m_notifier;
    QList<QPointer<LoopbackSocket>> m_connections;
};
