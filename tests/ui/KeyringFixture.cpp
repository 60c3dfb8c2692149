/*
 * Runs dbus-run-session as a child process and turns it into a private bus whose address tests
 * hand on to their own processes. start() goes in a fixed order: writeFiles() makes the folders
 * and the bus configuration, the session's shell prints its pid and the bus address, and with a
 * keyring the bus is asked through send() until the daemon has taken its name. The address and pid
 * learned there are the shared state: environment() and send() use the first, stop() the second.
 */
#include "KeyringFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString SecretService = QStringLiteral("org.freedesktop.secrets");
// writeFiles() makes these folders and environment() points HOME and the XDG variables at them by
// the same names, so a change here needs one there too.
const QStringList Folders{"home", "data", "config", "cache", "runtime"};

// The session bus of dbus-run-session's own default, without its service
// folders: a name nobody owns stays unowned.
QByteArray busConfig(const QString &runtime)
{
    // With "unix:dir=" the bus picks the name of its own socket in the folder, so the address is
    // not known beforehand and start() has to read it from the session's output.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" + runtime.toUtf8() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

KeyringFixture::KeyringFixture(Kind kind) : m_kind(kind)
{
    // start() parses standard output as exactly two lines; warnings mixed in from standard error
    // would shift them. Kept apart, they serve the failure messages.
    m_session.setProcessChannelMode(QProcess::SeparateChannels);
    // A crashed test leaves no bus behind.
    m_session.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

KeyringFixture::~KeyringFixture()
{
    // The process has to end before m_dir is destroyed, as its socket and keyring files lie in
    // there.
    stop();
}

QString KeyringFixture::missingTools(Kind kind)
{
    QStringList missing;
    for (const char *tool : {"dbus-run-session", "dbus-send"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            missing << QLatin1String(tool);
    }
    if (kind == Kind::Keyring && QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        missing << QStringLiteral("gnome-keyring-daemon");
    return missing.join(QStringLiteral(", "));
}

bool KeyringFixture::writeFiles(QString *why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    for (const QString &folder : Folders) {
        if (!QDir(m_dir.path()).mkpath(folder)
            || !QFile::setPermissions(m_dir.filePath(folder),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            *why = QStringLiteral("cannot make ") + m_dir.filePath(folder);
            return false;
        }
    }
    // The destructor closes and flushes the file on return, so it is complete before start()
    // launches the bus that reads it.
    QFile config(path("session.conf"));
    if (!config.open(QIODevice::WriteOnly) || config.write(busConfig(path("runtime"))) < 0) {
        *why = QStringLiteral("cannot write ") + config.fileName();
        return false;
    }
    return true;
}

QProcessEnvironment KeyringFixture::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("HOME"), path("home"));
    base.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    base.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    // This variable would lead programs to the control socket of a keyring daemon already running
    // in the user's session.
    base.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    // QtKeychain picks its keyring by the desktop; this is the Secret Service one.
    base.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    // Empty until start() has read the address; dbus-run-session sets the variable itself for the
    // program it runs.
    if (!m_address.isEmpty())
        base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    return base;
}

bool KeyringFixture::start(QString *why)
{
    if (!writeFiles(why))
        return false;
    m_session.setProcessEnvironment(environment());
    // The shell tells its pid (the daemon's, after exec) and the bus address;
    // without a keyring it waits on its input, which stop() closes.
    const QString inner = m_kind == Kind::Keyring
                              ? QStringLiteral("printf '%s\\n%s\\n' \"$$\" \"$DBUS_SESSION_BUS_ADDRESS\"; "
                                               "exec gnome-keyring-daemon --unlock --foreground --components=secrets")
                              : QStringLiteral("printf '%s\\n%s\\n' \"$$\" \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat");
    m_session.start(QStringLiteral("dbus-run-session"),
                    {QStringLiteral("--config-file=") + path("session.conf"), QStringLiteral("--"),
                     QStringLiteral("sh"), QStringLiteral("-c"), inner});
    if (!m_session.waitForStarted(StartLimit)) {
        *why = QStringLiteral("dbus-run-session did not start: ") + m_session.errorString();
        return false;
    }
    // The daemon reads the password up to the end of its input, so the channel must be closed.
    // Without a keyring it must stay open, or cat would end and the session with it.
    if (m_kind == Kind::Keyring) {
        // The login keyring's password, then the end of it.
        m_session.write("fixture keyring password");
        m_session.closeWriteChannel();
    }
    // One deadline covers both loops below: time spent on the address is no longer there for the
    // keyring.
    const QDeadlineTimer deadline(StartLimit);
    QByteArray out;
    while (out.count('\n') < 2 && !deadline.hasExpired() && m_session.state() == QProcess::Running) {
        m_session.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        out += m_session.readAllStandardOutput();
    }
    // "4242\nunix:path=x\n" splits into "4242", "unix:path=x" and an empty rest. Fewer than three
    // parts means that the address line may be cut short.
    const QList<QByteArray> lines = out.split('\n');
    if (lines.size() < 3 || lines[1].isEmpty()) {
        *why = QStringLiteral("no bus address from dbus-run-session: ") + QString::fromLocal8Bit(out)
               + QString::fromLocal8Bit(m_session.readAllStandardError());
        return false;
    }
    m_daemonPid = lines[0].toLongLong();
    m_address = QString::fromUtf8(lines[1]);
    if (m_kind == Kind::NoKeyring)
        return true;

    // Ready once the daemon owns the Secret Service's name.
    bool owned = false;
    // send() gives an empty text on failure, which counts as not owned yet and is tried again.
    while (!deadline.hasExpired() && m_session.state() == QProcess::Running) {
        const QString reply = send({QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                    QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                                    QStringLiteral("string:") + SecretService});
        if ((owned = reply.contains(QLatin1String("boolean true"))))
            break;
        QThread::msleep(20);
    }
    if (!owned) {
        *why = QStringLiteral("gnome-keyring-daemon did not take %1 within %2 ms: %3")
                   .arg(SecretService)
                   .arg(StartLimit)
                   .arg(QString::fromLocal8Bit(m_session.readAllStandardError()));
        return false;
    }
    return true;
}

QString KeyringFixture::send(const QStringList &arguments) const
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(QStringLiteral("dbus-send"),
               QStringList{QStringLiteral("--bus=") + m_address, QStringLiteral("--print-reply")} + arguments);
    // A dbus-send that hangs is killed and waited for, and the caller gets an empty text.
    if (!tool.waitForFinished(StartLimit)) {
        tool.kill();
        tool.waitForFinished(StartLimit);
        return {};
    }
    return QString::fromUtf8(tool.readAllStandardOutput());
}

void KeyringFixture::stop()
{
    // After the session has ended, its pid may belong to another process, so no signal is sent
    // then.
    if (m_session.state() == QProcess::NotRunning)
        return;
    // The session ends with its one program: the daemon we started, or cat
    // at the end of its input.
    if (m_kind == Kind::Keyring && m_daemonPid > 0)
        ::kill(pid_t(m_daemonPid), SIGTERM);
    else
        m_session.closeWriteChannel();
    // Each stage gets its own StartLimit: a normal end, then SIGTERM to dbus-run-session, then
    // SIGKILL.
    if (!m_session.waitForFinished(StartLimit)) {
        m_session.terminate();
        if (!m_session.waitForFinished(StartLimit))
            m_session.kill();
    }
    m_session.waitForFinished(StartLimit);
}
