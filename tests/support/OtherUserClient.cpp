#include "OtherUserClient.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

namespace {

// The reading end is the foreground: its end is the client's end. Standard
// input is kept as fd 4, since an asynchronous command's standard input is
// /dev/null.
const char *const Script = R"(exec 3<>"/dev/tcp/$1/$0" || exit 3
exec 4<&0
cat <&4 >&3 &
cat <&3
status=$?
kill $! 2>/dev/null
exit $status)";

constexpr int ConnectFailed = 3;

} // namespace

OtherUserClient::OtherUserClient()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // cat's message for a reset is read back.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    m_process.setProcessEnvironment(environment);
}

OtherUserClient::~OtherUserClient()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(StartLimit);
    }
}

QString OtherUserClient::unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("only root can run a client as another user");
    for (const char *tool : {"setpriv", "timeout", "bash"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    }
    return {};
}

bool OtherUserClient::start(quint16 port, QString *why, const QString &address)
{
    const QString user = QString::number(Uid);
    m_process.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid"), user, QStringLiteral("--regid"), user, QStringLiteral("--clear-groups"),
                     QStringLiteral("--"), QStringLiteral("timeout"), QString::number(LifeLimit), QStringLiteral("bash"),
                     QStringLiteral("-c"), QString::fromLatin1(Script), QString::number(port), address});
    if (!m_process.waitForStarted(StartLimit)) {
        *why = QStringLiteral("setpriv did not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

void OtherUserClient::write(const QByteArray &data)
{
    m_process.write(data);
}

QByteArray OtherUserClient::received()
{
    m_received += m_process.readAllStandardOutput();
    return m_received;
}

QByteArray OtherUserClient::errors()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}

bool OtherUserClient::waitForEnd(int limitMs)
{
    return QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, limitMs);
}

OtherUserClient::Outcome OtherUserClient::outcome()
{
    if (m_process.state() != QProcess::NotRunning)
        return Outcome::Running;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return Outcome::Other;
    // The kernel reports a reset once, to whichever of the two cats uses the
    // socket first; the reader that comes after the writer sees an end of stream.
    if (errors().contains("Connection reset by peer"))
        return Outcome::Reset;
    switch (m_process.exitCode()) {
    case 0:
        return Outcome::Ended;
    case ConnectFailed:
        return Outcome::NotConnected;
    default:
        return Outcome::Other;
    }
}
