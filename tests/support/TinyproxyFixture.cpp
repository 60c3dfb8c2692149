#include "TinyproxyFixture.h"

#include <QFile>
#include <QStandardPaths>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Only these hosts may be named in a CONNECT request. tinyproxy matches the
// host part of the request against each line (a basic regular expression,
// case-insensitive) before it opens any connection, and with default deny
// refuses every host that no line matches with "403 Filtered".
const char FilterRules[] = "^127\\.0\\.0\\.1$\n"
                           "^localhost$\n";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Readable by the user tinyproxy may run as, whatever the umask.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
           && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                  | QFileDevice::ReadOther);
}

} // namespace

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
    // A failure's words include tinyproxy's log file.
    return m_server.start(program, {QStringLiteral("-d"), QStringLiteral("-c"), m_dir.filePath(QStringLiteral("tinyproxy.conf"))},
                          [this](quint16 port, QString *whyNot) { return writeConfig(port, whyNot); }, why, m_runAs,
                          [this] { return log(); });
}

bool TinyproxyFixture::writeConfig(quint16 port, QString *why)
{
    const QString logPath = m_dir.filePath(QStringLiteral("tinyproxy.log"));
    const QString filterPath = m_dir.filePath(QStringLiteral("filter"));
    QByteArray conf;
    conf += "Port " + QByteArray::number(port) + "\n";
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
    if (m_auth == Auth::Basic)
        conf += "BasicAuth " + userName().toUtf8() + ' ' + password().toUtf8() + "\n";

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

void TinyproxyFixture::stop()
{
    m_server.stop();
}

QString TinyproxyFixture::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}
