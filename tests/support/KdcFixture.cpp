/*
 * Runs a private Kerberos realm out of one temporary directory. start() hands the server process a
 * callback that, given a port, writes the configuration for it and creates the database if that
 * has not been done; the log, keytab and credential cache live in the same directory. The
 * administration tools, kinit and kdestroy go through run(), whose environment points them at
 * these files. kinit() needs a running KDC, since that issues the ticket.
 */
#include "KdcFixture.h"

#include "Payload.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

// The database's master key, never used outside this throwaway realm.
const char MasterPassword[] = "quorvel test realm master key";

} // namespace

QString KdcFixture::executable()
{
    return ServerProcess::findTool(QStringLiteral("krb5kdc"));
}

QString KdcFixture::missingTools()
{
    QStringList missing;
    for (const char *tool : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kdestroy"}) {
        if (ServerProcess::findTool(QLatin1String(tool)).isEmpty())
            missing << QLatin1String(tool);
    }
    return missing.join(QStringLiteral(", "));
}

bool KdcFixture::start(QString *why)
{
    const QString program = executable();
    if (program.isEmpty()) {
        *why = QStringLiteral("krb5kdc is not installed");
        return false;
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    // Set before the start: krb5kdc finds its configuration through KRB5_KDC_PROFILE and would
    // otherwise look in the system's place.
    m_server.setEnvironment(toolEnvironment());
    // -n: in the foreground, where the fixture can stop it.
    return m_server.start(program,
                          {QStringLiteral("-n"), QStringLiteral("-r"), realm(), QStringLiteral("-P"),
                           m_dir.filePath(QStringLiteral("krb5kdc.pid"))},
                          [this](quint16 port, QString *whyNot) { return prepare(port, whyNot); }, why, {},
                          [this] { return log(); });
}

void KdcFixture::stop()
{
    // Ends the process but keeps the directory and m_realmCreated, so a later start() serves the
    // same database and the keytab still matches it.
    m_server.stop();
}

// The configuration comes first because kdb5_util and kadmin.local take the database's location
// from it. It is rewritten on each call since it names the port.
bool KdcFixture::prepare(quint16 port, QString *why)
{
    // The database does not depend on the port: made on the first try only.
    return writeConfig(port, why) && (m_realmCreated || createRealm(why));
}

bool KdcFixture::writeConfig(quint16 port, QString *why)
{
    const QByteArray dir = QFile::encodeName(m_dir.path());
    const QByteArray kdc = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray realmName = realm().toLatin1();
    // No DNS: the KDC is named, host names are taken as they are written
    // (HTTP@localhost stays HTTP/localhost), and TCP always, the port that
    // the fixture knows to be free.
    QByteArray client;
    client += "[libdefaults]\n";
    client += " default_realm = " + realmName + "\n";
    client += " dns_lookup_kdc = false\n";
    client += " dns_lookup_realm = false\n";
    client += " dns_canonicalize_hostname = false\n";
    client += " rdns = false\n";
    // Messages larger than this many bytes try TCP first, which a limit of 1 makes true of any
    // real request.
    client += " udp_preference_limit = 1\n";
    client += "[realms]\n";
    client += " " + realmName + " = {\n  kdc = " + kdc + "\n }\n";
    client += "[domain_realm]\n";
    client += " localhost = " + realmName + "\n";
    client += " 127.0.0.1 = " + realmName + "\n";
    client += "[logging]\n";
    client += " default = FILE:" + dir + "/krb5lib.log\n";

    QByteArray server;
    server += "[kdcdefaults]\n";
    // Without these the KDC would also listen on port 88 of every address.
    server += " kdc_listen = " + kdc + "\n";
    server += " kdc_tcp_listen = " + kdc + "\n";
    server += "[realms]\n";
    server += " " + realmName + " = {\n";
    server += "  database_name = " + dir + "/principal\n";
    server += "  key_stash_file = " + dir + "/stash\n";
    server += "  acl_file = " + dir + "/kadm5.acl\n";
    server += "  kdc_listen = " + kdc + "\n";
    server += "  kdc_tcp_listen = " + kdc + "\n";
    server += " }\n";
    server += "[logging]\n";
    server += " kdc = FILE:" + dir + "/kdc.log\n";
    server += " admin_server = FILE:" + dir + "/kadmin.log\n";
    server += " default = FILE:" + dir + "/krb5lib.log\n";

    if (!Payload::writeFile(krb5Config(), client) || !Payload::writeFile(m_dir.filePath(QStringLiteral("kdc.conf")), server)
        || !Payload::writeFile(m_dir.filePath(QStringLiteral("kadm5.acl")), {})) {
        *why = QStringLiteral("cannot write the Kerberos configuration in ") + m_dir.path();
        return false;
    }
    // A proxy that runs as another user reads the configuration too.
    QFile::setPermissions(krb5Config(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther);
    return true;
}

bool KdcFixture::createRealm(QString *why)
{
    const QString kdbUtil = ServerProcess::findTool(QStringLiteral("kdb5_util"));
    const QString kadmin = ServerProcess::findTool(QStringLiteral("kadmin.local"));
    // kadmin.local opens the database files directly, so these requests work before the KDC runs.
    const auto query = [&](const QString &request) {
        return run(kadmin, {QStringLiteral("-r"), realm(), QStringLiteral("-q"), request}, {}, why);
    };
    // -s stashes the master key in a file, from which krb5kdc reads it at startup instead of
    // asking for the password.
    const QStringList create{QStringLiteral("create"), QStringLiteral("-s"), QStringLiteral("-r"), realm(),
                             QStringLiteral("-P"), QLatin1String(MasterPassword)};
    // The chain stops at the first failure, leaving that tool's output in *why. The service
    // principals must exist before ktadd can write their keys to the keytab. The quotes around the
    // password keep the blank in it from splitting it into two arguments.
    m_realmCreated =
        run(kdbUtil, create, {}, why)
        && query(QStringLiteral("addprinc -pw \"%1\" %2").arg(password(), userPrincipal()))
        && query(QStringLiteral("addprinc -randkey ") + servicePrincipal(QStringLiteral("localhost")))
        && query(QStringLiteral("addprinc -randkey ") + servicePrincipal(QStringLiteral("127.0.0.1")))
        && query(QStringLiteral("ktadd -k %1 %2 %3")
                     .arg(keytab(), servicePrincipal(QStringLiteral("localhost")),
                          servicePrincipal(QStringLiteral("127.0.0.1"))));
    return m_realmCreated;
}

// Blocks until the tool ends, waiting up to ToolLimit for its start and again for its finish.
// input is all the tool gets on standard input, and *why is written only on failure.
bool KdcFixture::run(const QString &program, const QStringList &arguments, const QByteArray &input, QString *why) const
{
    QProcess tool;
    tool.setProcessEnvironment(toolEnvironment());
    // Error text joins the normal output, so both the check for failure and *why see it.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForStarted(ToolLimit)) {
        *why = program + QStringLiteral(" did not start: ") + tool.errorString();
        return false;
    }
    tool.write(input);
    // End of file on standard input keeps a tool that prompts from waiting for more until the
    // limit.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(ToolLimit)) {
        tool.kill();
        // Lets the killed process be reaped before the QProcess is destroyed.
        tool.waitForFinished(ToolLimit);
        *why = program + QStringLiteral(" did not finish within %1 ms").arg(ToolLimit);
        return false;
    }
    // kadmin.local reports a failed query on its output with exit status 0.
    const QString output = QString::fromLocal8Bit(tool.readAll());
    // The MIT tools word their errors as "... while doing something", so that word counts as a
    // failure: exit status 0 with "already exists while creating" in the output still returns
    // false.
    const bool failed = tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0
                        || output.contains(QStringLiteral("while "), Qt::CaseInsensitive);
    if (failed) {
        *why = QStringLiteral("%1 %2 failed: %3").arg(program, arguments.value(0), output);
        return false;
    }
    return true;
}

QProcessEnvironment KdcFixture::toolEnvironment() const
{
    QProcessEnvironment env = clientEnvironment();
    env.insert(QStringLiteral("KRB5_KDC_PROFILE"), m_dir.filePath(QStringLiteral("kdc.conf")));
    return env;
}

QProcessEnvironment KdcFixture::clientEnvironment(QProcessEnvironment base) const
{
    // base is a copy, and insert() replaces values inherited from the system environment, so the
    // caller's own configuration and ticket cache are not used.
    base.insert(QStringLiteral("KRB5_CONFIG"), krb5Config());
    base.insert(QStringLiteral("KRB5CCNAME"), credentialCache());
    // A replay cache would go to /var/tmp, a file of the system.
    base.insert(QStringLiteral("KRB5RCACHETYPE"), QStringLiteral("none"));
    return base;
}

bool KdcFixture::kinit(QString *why)
{
    // kinit reads the password from standard input when it is not a terminal.
    return run(ServerProcess::findTool(QStringLiteral("kinit")), {userPrincipal()}, password().toUtf8() + '\n', why);
}

bool KdcFixture::destroyTickets(QString *why)
{
    // run() sets KRB5CCNAME, so this removes the fixture's cache and not that of the user who runs
    // the test.
    return run(ServerProcess::findTool(QStringLiteral("kdestroy")), {}, {}, why);
}

QString KdcFixture::log() const
{
    // Until the KDC has created this file the log reads as empty, which is not treated as an
    // error.
    QFile file(m_dir.filePath(QStringLiteral("kdc.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}
