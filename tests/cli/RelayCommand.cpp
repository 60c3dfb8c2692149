/*
 * Runs quorvel-relay as one QProcess per object. start() prepares the environment and launches it,
 * waitForExit() lets the event loop run until it ends, and the destructor kills it if a test
 * leaves early. stdOut() and stdErr() move new pipe data into buffers, so their results grow from
 * call to call.
 */
#include "RelayCommand.h"

#include <QTest>

RelayCommand::~RelayCommand()
{
    kill();
}

QString RelayCommand::executable()
{
    return QStringLiteral(QUORVEL_RELAY_PATH);
}

QStringList RelayCommand::listenArguments(quint16 listenPort, quint16 proxyPort, quint16 destinationPort)
{
    return {QStringLiteral("--listen"), QString::number(listenPort),
            QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(proxyPort),
            QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(destinationPort)};
}

bool RelayCommand::start(const QStringList &arguments, QString *why)
{
    // The command takes its proxy from these when --proxy is left out: a
    // test's command must never find the proxy of whoever runs the tests.
    if (m_process.processEnvironment().isEmpty()) {
        // An environment set through process() before start() is not empty, skips this block and
        // is used as it stands.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.remove(QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
    }
    m_process.start(executable(), arguments);
    if (!m_process.waitForStarted(StartLimit)) {
        *why = QStringLiteral("cannot start quorvel-relay: ") + m_process.errorString();
        return false;
    }
    return true;
}

bool RelayCommand::waitForExit(int limitMs)
{
    return QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, limitMs);
}

void RelayCommand::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(StartLimit);
    }
}

QByteArray RelayCommand::stdOut()
{
    // Reading empties QProcess's own buffer, so the bytes are appended here to keep the earlier
    // ones.
    m_out += m_process.readAllStandardOutput();
    return m_out;
}

QByteArray RelayCommand::stdErr()
{
    m_err += m_process.readAllStandardError();
    return m_err;
}
