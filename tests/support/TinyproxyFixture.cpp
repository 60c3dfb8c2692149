#include "TinyproxyFixture.h"

#include "LoopbackListener.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PortAttempts = 3;
constexpr int ProbeInterval = 20;

// Only these hosts may be named in a CONNECT request. tinyproxy matches the
// host part of the request against each line (a basic regular expression,
// case-insensitive) before it opens any connection, and with default deny
// refuses every host that no line matches with "403 Filtered".
const char FilterRules[] = "^127\\.0\\.0\\.1$\n"
                           "^localhost$\n";

bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Readable by the user tinyproxy may run as, whatever the umask.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
           && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                  | QFileDevice::ReadOther);
}

} // namespace

TinyproxyFixture::~TinyproxyFixture()
{
    stop();
}

QString TinyproxyFixture::executable()
{
    const QString inPath = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
    if (!inPath.isEmpty())
        return inPath;
    // Some systems keep daemons in sbin, outside a normal user's PATH.
    return QStandardPaths::findExecutable(QStringLiteral("tinyproxy"),
                                          {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
}

bool TinyproxyFixture::start(QString *why)
{
    const QString program = executable();
    if (program.isEmpty()) {
        *why = QStringLiteral("tinyproxy is not installed");
        return false;
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    m_runAs = {};
    if (::geteuid() == 0) {
        // tinyproxy's own User/Group switch would work too, but it clears the
        // parent-death signal below; switching before exec keeps it.
        const passwd *user = ::getpwnam("nobody");
        const group *grp = ::getgrnam("nogroup");
        if (user)
            m_runAs = {true, user->pw_uid, grp ? grp->gr_gid : user->pw_gid};
    }
    const RunAs runAs = m_runAs;
    const pid_t testProcess = ::getpid();
    // In the child between fork and exec: only async-signal-safe calls.
    m_process.setChildProcessModifier([runAs, testProcess] {
        if (runAs.drop && (::setgroups(0, nullptr) != 0 || ::setgid(runAs.gid) != 0 || ::setuid(runAs.uid) != 0))
            ::_exit(126);
        // A test that crashes leaves no proxy behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != testProcess)
            ::_exit(126);
    });
    // The port is picked free, then given to tinyproxy: another process may
    // take it in between, so a failed start is tried again on a new port.
    for (int attempt = 0; attempt < PortAttempts; ++attempt) {
        m_port = LoopbackListener::unusedPort();
        if (!writeConfig(why))
            return false;
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("-d"), QStringLiteral("-c"), m_dir.filePath(QStringLiteral("tinyproxy.conf"))});
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        if (!m_process.waitForStarted(StartLimit)) {
            *why = QStringLiteral("tinyproxy did not start: ") + m_process.errorString();
            return false;
        }
        if (waitUntilAccepting(why))
            return true;
        stop();
    }
    return false;
}

bool TinyproxyFixture::writeConfig(QString *why)
{
    const QString logPath = m_dir.filePath(QStringLiteral("tinyproxy.log"));
    const QString filterPath = m_dir.filePath(QStringLiteral("filter"));
    QByteArray conf;
    conf += "Port " + QByteArray::number(m_port) + "\n";
    conf += "Listen 127.0.0.1\n";
    conf += "Timeout 60\n";
    conf += "MaxClients 100\n";
    conf += "LogLevel Info\n";
    conf += "LogFile \"" + logPath.toLocal8Bit() + "\"\n";
    // No ConnectPort line: CONNECT is allowed to every port.
    conf += "Filter \"" + filterPath.toLocal8Bit() + "\"\n";
    conf += "FilterDefaultDeny Yes\n";
    // The rules match the host a request names (tinyproxy's default, spelled
    // out): a CONNECT request has no URL to match.
    conf += "FilterURLs Off\n";

    if (!writeFile(logPath, {}) || !writeFile(filterPath, FilterRules)) {
        *why = QStringLiteral("cannot write tinyproxy's files in ") + m_dir.path();
        return false;
    }
    // Run as root, the proxy is started as nobody instead (see start()): its
    // log file must belong to that user, and its directory be passable.
    if (m_runAs.drop) {
        if (::chown(QFile::encodeName(logPath).constData(), m_runAs.uid, m_runAs.gid) != 0) {
            *why = QStringLiteral("cannot hand tinyproxy's log file to nobody");
            return false;
        }
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    }
    if (!writeFile(m_dir.filePath(QStringLiteral("tinyproxy.conf")), conf)) {
        *why = QStringLiteral("cannot write tinyproxy.conf");
        return false;
    }
    return true;
}

bool TinyproxyFixture::waitUntilAccepting(QString *why)
{
    const QDeadlineTimer deadline(StartLimit);
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running) {
            *why = QStringLiteral("tinyproxy exited at start: ") + QString::fromLocal8Bit(m_process.readAll()) + log();
            return false;
        }
        if (accepts(m_port))
            return true;
        QThread::msleep(ProbeInterval);
    }
    *why = QStringLiteral("tinyproxy did not accept on port %1 within %2 ms: ").arg(m_port).arg(StartLimit)
           + QString::fromLocal8Bit(m_process.readAll()) + log();
    return false;
}

void TinyproxyFixture::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(StopLimit)) {
        m_process.kill();
        m_process.waitForFinished(StopLimit);
    }
}

QString TinyproxyFixture::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}
