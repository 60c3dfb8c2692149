#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// quorvel-relay as a child process of a test, with its standard input and
// output as pipes and its standard error kept apart. Every wait spins the
// event loop, so fixtures of the test go on serving meanwhile, and is bounded.
class RelayCommand {
public:
    static constexpr int StartLimit = 5000;

    RelayCommand() = default;
    ~RelayCommand();
    RelayCommand(const RelayCommand &) = delete;
    RelayCommand &operator=(const RelayCommand &) = delete;

    static QString executable();
    // --listen listenPort --proxy 127.0.0.1:proxyPort --to 127.0.0.1:destinationPort
    static QStringList listenArguments(quint16 listenPort, quint16 proxyPort, quint16 destinationPort);

    bool start(const QStringList &arguments, QString *why);
    // Waits until the process has ended by itself; false if it still runs after limitMs.
    [[nodiscard]] bool waitForExit(int limitMs);
    void kill();

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    // Everything the process wrote so far.
    QByteArray stdOut();
    QByteArray stdErr();

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};
