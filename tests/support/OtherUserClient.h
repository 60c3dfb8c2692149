#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <sys/types.h>

// A client of a port on 127.0.0.1 run as another user ("nobody", uid and gid
// 65534, no groups) by setpriv, as another user of a shared machine would
// connect. Only root can start one. It is bash's /dev/tcp: what the test
// writes goes to the connection, what the connection brings is kept, and how
// the connection ended (an orderly end, a reset, no connection at all) is read
// from its exit status and messages. It ends by itself after LifeLimit,
// whatever happens.
class OtherUserClient {
public:
    static constexpr uid_t Uid = 65534;
    static constexpr int LifeLimit = 30;
    static constexpr int StartLimit = 5000;

    enum class Outcome { Running, Ended, Reset, NotConnected, Other };

    OtherUserClient();
    ~OtherUserClient();
    OtherUserClient(const OtherUserClient &) = delete;
    OtherUserClient &operator=(const OtherUserClient &) = delete;

    // Empty when such a client can run here; else why not (for QSKIP).
    static QString unavailable();

    // Connects to address:port (an IPv6 form such as ::ffff:127.0.0.1 makes
    // bash connect from an IPv6 socket).
    bool start(quint16 port, QString *why, const QString &address = QStringLiteral("127.0.0.1"));
    void write(const QByteArray &data);
    // Everything received so far.
    QByteArray received();
    // Waits (spinning the event loop) until the client has ended; bounded.
    [[nodiscard]] bool waitForEnd(int limitMs);
    Outcome outcome();
    // What it wrote on standard error, for failure messages.
    QByteArray errors();

private:
    QProcess m_process;
    QByteArray m_received;
    QByteArray m_errors;
};
