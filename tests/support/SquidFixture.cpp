#include "SquidFixture.h"

#include "Payload.h"

#include "KdcFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int ToolLimit = 10000;
// Where Debian keeps squid's authentication helpers.
const char HelperDirectory[] = "/usr/lib/squid";
const char *const Helpers[] = {"basic_ncsa_auth", "digest_file_auth", "negotiate_kerberos_auth"};

QString helper(const char *name)
{
    return QLatin1String(HelperDirectory) + QLatin1Char('/') + QLatin1String(name);
}

bool copyFile(const QString &from, const QString &to)
{
    QFile source(from);
    return source.open(QIODevice::ReadOnly) && Payload::writeFile(to, source.readAll());
}

QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}

} // namespace

SquidFixture::SquidFixture(Schemes schemes, const KdcFixture *kdc) : m_schemes(schemes), m_kdc(kdc)
{
}

QString SquidFixture::executable()
{
    return ServerProcess::findTool(QStringLiteral("squid"));
}

QString SquidFixture::missingTools()
{
    QStringList missing;
    if (executable().isEmpty())
        missing << QStringLiteral("squid");
    for (const char *name : Helpers) {
        if (!QFile::exists(helper(name)))
            missing << QLatin1String(name);
    }
    if (ServerProcess::findTool(QStringLiteral("htpasswd")).isEmpty())
        missing << QStringLiteral("htpasswd");
    return missing.join(QStringLiteral(", "));
}

QString SquidFixture::path(const char *name) const
{
    return m_dir.filePath(QLatin1String(name));
}

bool SquidFixture::start(QString *why)
{
    const QString program = executable();
    if (program.isEmpty()) {
        *why = QStringLiteral("squid is not installed");
        return false;
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    if (m_schemes.testFlag(Negotiate) && (!m_kdc || !m_kdc->isRunning())) {
        *why = QStringLiteral("Negotiate needs a running KdcFixture");
        return false;
    }
    m_runAs = {};
    if (::geteuid() == 0) {
        // squid would switch to its user by itself, but that clears the
        // parent-death signal that ServerProcess sets; switching before exec keeps it.
        const passwd *user = ::getpwnam("proxy");
        if (!user) {
            *why = QStringLiteral("run as root, squid needs its user \"proxy\"");
            return false;
        }
        m_runAs = {true, user->pw_uid, user->pw_gid};
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (m_schemes.testFlag(Negotiate)) {
        // negotiate_kerberos_auth, squid's child, reads the realm's configuration and keys.
        env.insert(QStringLiteral("KRB5_CONFIG"), path("krb5.conf"));
        env.insert(QStringLiteral("KRB5_KTNAME"), QStringLiteral("FILE:") + path("http.keytab"));
        // Its replay cache would go to /var/tmp.
        env.insert(QStringLiteral("KRB5RCACHETYPE"), QStringLiteral("none"));
    }
    m_server.setEnvironment(env);
    const QStringList arguments{QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("1"), QStringLiteral("-f"),
                                path("squid.conf")};
    return m_server.start(program, arguments,
                          [this](quint16 port, QString *whyNot) { return writeFiles(port, whyNot); }, why, m_runAs,
                          [this] { return QStringLiteral("\ncache.log:\n") + cacheLog(); });
}

void SquidFixture::stop()
{
    m_server.stop();
}

bool SquidFixture::writeFiles(quint16 port, QString *why)
{
    // The password file, hashed by htpasswd (MD5, which basic_ncsa_auth reads);
    // the password goes in on standard input, not on a command line.
    QProcess htpasswd;
    htpasswd.setProcessChannelMode(QProcess::MergedChannels);
    // -c a new file, -i the password from standard input, -m MD5.
    const QStringList arguments{QStringLiteral("-c"), QStringLiteral("-i"), QStringLiteral("-m"), path("basic.passwd"),
                                userName()};
    htpasswd.start(ServerProcess::findTool(QStringLiteral("htpasswd")), arguments);
    htpasswd.write(password().toUtf8() + '\n');
    htpasswd.closeWriteChannel();
    if (!htpasswd.waitForFinished(ToolLimit) || htpasswd.exitCode() != 0) {
        *why = QStringLiteral("htpasswd failed: ") + QString::fromLocal8Bit(htpasswd.readAll())
               + htpasswd.errorString();
        return false;
    }
    // digest_file_auth -c reads user:realm:HA1, so the password may hold colons.
    const QString a1 = userName() + QLatin1Char(':') + realm() + QLatin1Char(':') + password();
    const QByteArray ha1 = QCryptographicHash::hash(a1.toUtf8(), QCryptographicHash::Md5).toHex();
    bool ok = Payload::writeFile(path("digest.passwd"), (userName() + QLatin1Char(':') + realm()).toUtf8() + ':' + ha1 + '\n')
              && Payload::writeFile(path("access.log"), {}) && Payload::writeFile(path("cache.log"), {})
              && Payload::writeFile(path("squid.conf"), config(port));
    if (ok && m_schemes.testFlag(Negotiate))
        ok = copyFile(m_kdc->krb5Config(), path("krb5.conf")) && copyFile(m_kdc->keytab(), path("http.keytab"));
    if (!ok) {
        *why = QStringLiteral("cannot write squid's files in ") + m_dir.path();
        return false;
    }
    // squid as "proxy" reads these and writes its logs and pid file here.
    if (m_runAs.drop) {
        const QDir dir(m_dir.path());
        const QStringList names = dir.entryList(QDir::Files) << QStringLiteral(".");
        for (const QString &name : names) {
            if (::chown(QFile::encodeName(dir.filePath(name)).constData(), m_runAs.uid, m_runAs.gid) != 0) {
                *why = QStringLiteral("cannot hand squid's files to its user");
                return false;
            }
        }
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    }
    return true;
}

QByteArray SquidFixture::config(quint16 port) const
{
    const auto file = [this](const char *name) { return QFile::encodeName(path(name)); };
    QByteArray c;
    c += "http_port 127.0.0.1:" + QByteArray::number(port) + "\n";
    c += "visible_hostname quorvel-test-proxy\n";
    c += "pid_filename " + file("squid.pid") + "\n";
    c += "cache_log " + file("cache.log") + "\n";
    // Written by squid itself (stdio), so a line is there once the request has ended.
    c += "access_log stdio:" + file("access.log") + "\n";
    c += "cache_store_log none\n";
    c += "logfile_rotate 0\n";
    c += "coredump_dir " + QFile::encodeName(m_dir.path()) + "\n";
    // No cache at all: no cache_dir line, nothing kept in memory.
    c += "cache deny all\n";
    c += "cache_mem 0 MB\n";
    c += "netdb_filename none\n";
    c += "pinger_enable off\n";
    // Stopping waits for no client.
    c += "shutdown_lifetime 0 seconds\n";

    // The order of the challenges squid sends: the order of these lines.
    if (m_schemes.testFlag(Negotiate)) {
        // GSS_C_NO_NAME: any service key of the keytab, whichever host name the client used.
        c += "auth_param negotiate program " + QFile::encodeName(helper("negotiate_kerberos_auth"))
             + " -s GSS_C_NO_NAME -k " + file("http.keytab") + "\n";
        c += "auth_param negotiate children 2 startup=0 idle=1\n";
        c += "auth_param negotiate keep_alive on\n";
    }
    if (m_schemes.testFlag(Digest)) {
        c += "auth_param digest program " + QFile::encodeName(helper("digest_file_auth")) + " -c "
             + file("digest.passwd") + "\n";
        c += "auth_param digest children 2 startup=0 idle=1\n";
        c += "auth_param digest realm " + realm().toUtf8() + "\n";
    }
    if (m_schemes.testFlag(Basic)) {
        c += "auth_param basic program " + QFile::encodeName(helper("basic_ncsa_auth")) + " " + file("basic.passwd")
             + "\n";
        c += "auth_param basic children 2 startup=0 idle=1\n";
        c += "auth_param basic realm " + realm().toUtf8() + "\n";
    }

    c += "acl CONNECT method CONNECT\n";
    c += "acl loopback_target dst 127.0.0.1 ::1\n";
    c += "acl authenticated proxy_auth REQUIRED\n";
    // The target is checked before credentials: an address off this machine is refused outright.
    c += "http_access deny !CONNECT\n";
    c += "http_access deny !loopback_target\n";
    c += "http_access allow authenticated\n";
    c += "http_access deny all\n";
    return c;
}

QString SquidFixture::accessLog() const
{
    return readFile(path("access.log"));
}

QString SquidFixture::cacheLog() const
{
    return readFile(path("cache.log"));
}
