#include "NtlmProxyFixture.h"

#include <QFile>
#include <QProcess>

namespace {

// Debian's own python3, where python3-gssapi lives (a python3 earlier in
// PATH may be another installation without it).
const QString Python = QStringLiteral("/usr/bin/python3");
// gss-ntlmssp registers its mechanism with GSSAPI here.
const QString NtlmMechanism = QStringLiteral("/etc/gss/mech.d/mech.ntlmssp.conf");
constexpr int ProbeLimit = 10000;

} // namespace

QString NtlmProxyFixture::missing()
{
    if (!QFile::exists(NtlmMechanism))
        return QStringLiteral("gss-ntlmssp is not installed (make test installs it: apt-get install gss-ntlmssp)");
    QProcess probe;
    probe.start(Python, {QStringLiteral("-c"), QStringLiteral("import gssapi")});
    if (!probe.waitForFinished(ProbeLimit) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("python3-gssapi is not installed (make test installs it: apt-get install python3-gssapi)");
    return {};
}

bool NtlmProxyFixture::start(QString *why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    const QString users = m_dir.filePath(QStringLiteral("users"));
    QFile file(users);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write((domain() + QLatin1Char(':') + user() + QLatin1Char(':') + password() + QLatin1Char('\n')).toUtf8())
               < 0) {
        *why = QStringLiteral("cannot write the stand-in's user file");
        return false;
    }
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NTLM_USER_FILE"), users);
    // The acceptor takes NTLMv2 only, whatever the client sends.
    env.insert(QStringLiteral("LM_COMPAT_LEVEL"), QStringLiteral("5"));
    m_server.setEnvironment(env);
    const QString events = m_dir.filePath(QStringLiteral("events"));
    const QString mode = m_mode == Mode::Ntlm ? QStringLiteral("ntlm") : QStringLiteral("negotiate");
    const QString portFile = m_dir.filePath(QStringLiteral("port"));
    m_events = events;
    return m_server.start(
        Python, {QStringLiteral(QUORVEL_NTLM_PROXY_SCRIPT), mode, portFile, events},
        [portFile](quint16 port, QString *whyNot) {
            QFile f(portFile);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(QByteArray::number(port)) > 0)
                return true;
            *whyNot = QStringLiteral("cannot write the stand-in's port file");
            return false;
        },
        why);
}

QStringList NtlmProxyFixture::events() const
{
    QFile f(m_events);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
