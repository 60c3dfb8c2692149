/*
 * Runs a throwaway sshd and ssh clients that log in to it. start() has to come first: it looks up
 * the user, makes the keys and passes ServerProcess a callback that writes sshd_config for a given
 * port. clientArguments() and runClient() then rely on that same directory, user and port.
 * Failures come back as text, through the why pointer or in Run::err.
 */
#include "SshServerFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where sshd running as root insists on its privilege-separation directory.
const char PrivsepDir[] = "/run/sshd";

// The extra directories are searched only when PATH has no match; the sbin directories are often
// missing from an ordinary user's PATH.
QString findIn(const QString &name, const QStringList &extra)
{
    const QString inPath = QStandardPaths::findExecutable(name);
    return inPath.isEmpty() ? QStandardPaths::findExecutable(name, extra) : inPath;
}

} // namespace

QString SshServerFixture::serverExecutable()
{
    // sshd must be started by its absolute path (it executes itself again).
    return findIn(QStringLiteral("sshd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

QString SshServerFixture::clientExecutable()
{
    // makeKeys() runs ssh-keygen by name, so its absence counts as a missing client even when ssh
    // itself is there.
    if (QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty())
        return {};
    return QStandardPaths::findExecutable(QStringLiteral("ssh"));
}

bool SshServerFixture::makeKeys(QString *why)
{
    for (const char *name : {"host_key", "client_key"}) {
        QProcess keygen;
        // Merged, so that readAll() below also brings what ssh-keygen wrote to standard error into
        // the message.
        keygen.setProcessChannelMode(QProcess::MergedChannels);
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                    QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                                    QStringLiteral("quorvel-test"), QStringLiteral("-f"),
                                                    m_dir.filePath(QString::fromLatin1(name))});
        // The wait is checked besides the exit code, since a program that never started or ran
        // past StartLimit has no exit code of its own.
        if (!keygen.waitForFinished(StartLimit) || keygen.exitCode() != 0) {
            *why = QStringLiteral("ssh-keygen failed: ") + QString::fromLocal8Bit(keygen.readAll());
            return false;
        }
    }
    return QFile::copy(m_dir.filePath(QStringLiteral("client_key.pub")), m_dir.filePath(QStringLiteral("authorized_keys")))
           || (*why = QStringLiteral("cannot write authorized_keys"), false);
}

bool SshServerFixture::writeConfig(quint16 port, QString *why)
{
    QByteArray conf;
    conf += "Port " + QByteArray::number(port) + "\n";
    conf += "ListenAddress 127.0.0.1\n";
    conf += "HostKey " + QFile::encodeName(m_dir.filePath(QStringLiteral("host_key"))) + "\n";
    conf += "PidFile none\n";
    conf += "AuthorizedKeysFile " + QFile::encodeName(m_dir.filePath(QStringLiteral("authorized_keys"))) + "\n";
    conf += "AllowUsers " + m_user.toLocal8Bit() + "\n";
    conf += "PubkeyAuthentication yes\n";
    conf += "PasswordAuthentication no\n";
    conf += "KbdInteractiveAuthentication no\n";
    // Lets the tests run as root too: root may log in, but with a key and not a password.
    conf += "PermitRootLogin prohibit-password\n";
    conf += "UsePAM no\n";
    // The temporary directory is not the user's home: no ownership checks.
    conf += "StrictModes no\n";
    conf += "AllowTcpForwarding no\n";
    conf += "X11Forwarding no\n";
    conf += "PermitTTY no\n";
    conf += "PrintMotd no\n";
    conf += "LogLevel VERBOSE\n";
    QFile file(m_dir.filePath(QStringLiteral("sshd_config")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf) != conf.size()) {
        *why = QStringLiteral("cannot write sshd_config");
        return false;
    }
    return true;
}

bool SshServerFixture::start(QString *why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    const passwd *pw = ::getpwuid(::geteuid());
    if (!pw) {
        *why = QStringLiteral("no user name for this process");
        return false;
    }
    // getpwuid() returns storage that a later call may overwrite, so the name is copied at once.
    m_user = QString::fromLocal8Bit(pw->pw_name);
    if (::geteuid() == 0 && !QDir(QString::fromLatin1(PrivsepDir)).exists())
        ::mkdir(PrivsepDir, 0755);
    // The keys come before the server, because the configuration names host_key and
    // authorized_keys.
    if (!makeKeys(why))
        return false;
    // With -D sshd stays in the foreground as the process that was started, and -e sends its log
    // to standard error instead of syslog.
    return m_server.start(serverExecutable(),
                          {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                           m_dir.filePath(QStringLiteral("sshd_config"))},
                          [this](quint16 port, QString *whyNot) { return writeConfig(port, whyNot); }, why);
}

void SshServerFixture::stop()
{
    m_server.stop();
}

QStringList SshServerFixture::clientArguments() const
{
    // -F /dev/null keeps the user's and the system's ssh configuration out, and IdentitiesOnly the
    // other keys of an agent. BatchMode forbids prompts, which nobody could answer in a test.
    return {QStringLiteral("-F"), QStringLiteral("/dev/null"),
            QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
            QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
            QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + m_dir.filePath(QStringLiteral("known_hosts")),
            QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
            QStringLiteral("-o"), QStringLiteral("ConnectTimeout=20"),
            QStringLiteral("-i"), m_dir.filePath(QStringLiteral("client_key")),
            QStringLiteral("-l"), m_user,
            QStringLiteral("-p"), QString::number(m_server.port())};
}

QString SshServerFixture::log()
{
    return m_server.output();
}

SshServerFixture::Run SshServerFixture::runClient(const QStringList &options, const QString &command,
                                                  const QByteArray &input, int limitMs,
                                                  const QProcessEnvironment &env) const
{
    QProcess process;
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    // ssh keeps the first value it gets for an option, so on a duplicate the fixture's own setting
    // wins over one in options.
    process.start(QStringLiteral("ssh"), clientArguments() + options << QStringLiteral("127.0.0.1") << command);
    Run run;
    if (!process.waitForStarted(limitMs)) {
        run.err = "ssh did not start";
        return run;
    }
    process.write(input);
    // The channel closes after the pending input is written; without the end of input a remote
    // command such as tee would wait until limitMs.
    process.closeWriteChannel();
    const bool ended = QTest::qWaitFor(
        [&] {
            run.out += process.readAllStandardOutput();
            run.err += process.readAllStandardError();
            return process.state() == QProcess::NotRunning;
        },
        limitMs);
    // Collects what arrived after the last read in the wait, also when the time ran out.
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    if (!ended) {
        process.kill();
        process.waitForFinished(limitMs);
        run.err += "\n(ssh did not end in time)";
        // exitCode keeps its initial -1, so a timeout cannot pass for a finished run.
        return run;
    }
    // A client ended by a signal also gives -1. Otherwise this is the remote command's status, or
    // 255 for an error of ssh itself.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}
