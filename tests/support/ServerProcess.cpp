/*
 * Runs a server as a child process and reports success once a TCP connect to its loopback port
 * gets through. An attempt takes an unused port, lets the caller prepare for it, launches the
 * program and polls; if the server exits or stays silent, it is stopped and another port is tried.
 * Output is gathered along the way for the failure text, and the destructor ends the child.
 */
#include "ServerProcess.h"

#include <QStandardPaths>

#include "LoopbackListener.h"

#include <QDeadlineTimer>

#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PortAttempts = 3;
constexpr int ProbeInterval = 20;

// A successful probe reaches the server as a connection that closes without sending a byte.
bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in addr = LoopbackListener::loopbackAddress(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

ServerProcess::ServerProcess(const QString &name, int startLimit) : m_name(name), m_startLimit(startLimit)
{
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString &program, const QStringList &arguments, const Prepare &prepare, QString *why,
                          const RunAs &runAs, const ExtraLog &extraLog)
{
    const pid_t testProcess = ::getpid();
    // In the child between fork and exec: only async-signal-safe calls.
    m_process.setChildProcessModifier([runAs, testProcess] {
        // The user id goes last, because giving up root also gives up the right to change groups.
        // The death signal is set after this, since a change of credentials clears it.
        if (runAs.drop && (::setgroups(0, nullptr) != 0 || ::setgid(runAs.gid) != 0 || ::setuid(runAs.uid) != 0))
            ::_exit(126);
        // A test that crashes leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test died before prctl took effect, no signal would come; a parent other than the
        // one noted before the fork reveals that.
        if (::getppid() != testProcess)
            ::_exit(126);
    });
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < PortAttempts; ++attempt) {
        m_port = LoopbackListener::unusedPort();
        // A failed prepare, like a program that cannot be launched, ends the start at once; only a
        // server that ran without accepting gets another port.
        if (!prepare(m_port, why))
            return false;
        m_output.clear();
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(m_startLimit)) {
            *why = m_name + QStringLiteral(" did not start: ") + m_process.errorString();
            return false;
        }
        if (waitUntilAccepting(why, extraLog))
            return true;
        // QProcess refuses to start while its program runs, so the old one must be gone first.
        // After the last attempt, *why keeps that attempt's reason.
        stop();
    }
    return false;
}

bool ServerProcess::waitUntilAccepting(QString *why, const ExtraLog &extraLog)
{
    const auto words = [&] { return output() + (extraLog ? extraLog() : QString()); };
    const QDeadlineTimer deadline(m_startLimit);
    while (!deadline.hasExpired()) {
        // Looked at before the probe, so an exit already noticed is reported even if another
        // process accepts on the port.
        if (m_process.state() != QProcess::Running) {
            *why = m_name + QStringLiteral(" exited at start: ") + words();
            return false;
        }
        if (accepts(m_port))
            return true;
        // Waiting this way notices at once a server that exits (its state
        // is not updated while the test only sleeps).
        m_process.waitForFinished(ProbeInterval);
    }
    *why = m_name + QStringLiteral(" did not accept on port %1 within %2 ms: ").arg(m_port).arg(m_startLimit) + words();
    return false;
}

void ServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // With StopLimit at 3000, a server that ignores SIGTERM can hold the caller for about 3
    // seconds before it is killed.
    if (!m_process.waitForFinished(StopLimit)) {
        m_process.kill();
        m_process.waitForFinished(StopLimit);
    }
}

QString ServerProcess::output()
{
    // readAll() empties the process's buffer, so the bytes are kept here. Decoding the whole array
    // again keeps a character intact when it was split between two reads.
    m_output += m_process.readAll();
    return QString::fromLocal8Bit(m_output);
}

QString ServerProcess::findTool(const QString &name)
{
    const QString inPath = QStandardPaths::findExecutable(name);
    if (!inPath.isEmpty())
        return inPath;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}
