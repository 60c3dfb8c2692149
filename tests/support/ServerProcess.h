#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

// A server program that a test fixture runs in the foreground on a free port
// of 127.0.0.1: started, waited for until its port accepts connections, and
// stopped with the fixture. Its output is kept for the failure message. A
// crashed test leaves no server behind (it gets SIGTERM when the test ends).
class ServerProcess {
public:
    static constexpr int StopLimit = 3000;

    // A server tool found in PATH or, for a normal user's PATH without
    // them, in /usr/sbin and /usr/bin; empty when it is not installed.
    static QString findTool(const QString &name);

    // Started as root, the program can be made to run as another user
    // (RunAs{} leaves it as it is).
    struct RunAs {
        bool drop;
        uid_t uid;
        gid_t gid;
    };
    // Writes the server's configuration for the port it is given.
    using Prepare = std::function<bool(quint16 port, QString *why)>;
    // More words for a failure message (a log file the server writes).
    using ExtraLog = std::function<QString()>;

    // name is how failures call the server; startLimit is in milliseconds.
    ServerProcess(const QString &name, int startLimit);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // The port is picked free, then given to the server by prepare: another
    // process may take it in between, so a failed start is tried again on a
    // new port. On failure returns false with the reason in *why.
    bool start(const QString &program, const QStringList &arguments, const Prepare &prepare, QString *why,
               const RunAs &runAs = {}, const ExtraLog &extraLog = {});
    void stop();
    // The environment the program is started with (the test's own by default).
    void setEnvironment(const QProcessEnvironment &environment) { m_process.setProcessEnvironment(environment); }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    // What the server printed so far.
    QString output();

private:
    bool waitUntilAccepting(QString *why, const ExtraLog &extraLog);

    QString m_name;
    int m_startLimit;
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};
