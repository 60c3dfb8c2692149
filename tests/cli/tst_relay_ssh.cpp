// OpenSSH through quorvel-relay and tinyproxy to a private sshd, as the README
// tells ssh users to do it: as ProxyCommand (stdio), and through the listener
// with --keep-listening, each several times in a row with no restart.
#include "LoopbackListener.h"
#include "Payload.h"
#include "RelayCommand.h"
#include "SessionHarness.h"
#include "SshServerFixture.h"
#include "TinyproxyFixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

constexpr int SshLimit = 60000;
constexpr qsizetype CopySize = 20 * 1024 * 1024;
constexpr int InARow = 3;

using SshRun = SshServerFixture::Run;

} // namespace

class tst_RelaySsh : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void proxyCommandRunsACommand();
    void proxyCommandCopiesBothWays();
    void proxyCommandTellsARefusal();
    void throughTheListenerInARow();

private:
    QString proxyCommand(const QString &to = QStringLiteral("%h:%p")) const;
    // ssh with the given extra options to 127.0.0.1, running the command with input on its stdin.
    SshRun ssh(const QStringList &options, const QString &command, const QByteArray &input = {});

    TinyproxyFixture m_tinyproxy;
    SshServerFixture m_sshd;
    QByteArray m_payload;
};

void tst_RelaySsh::initTestCase()
{
    QUORVEL_START_TINYPROXY(m_tinyproxy);
    QUORVEL_START_SSHD(m_sshd);
    m_payload = Payload::pseudoRandom(CopySize, 11);
}

QString tst_RelaySsh::proxyCommand(const QString &to) const
{
    return QStringLiteral("%1 --stdio --proxy 127.0.0.1:%2 --to %3").arg(RelayCommand::executable()).arg(m_tinyproxy.port()).arg(to);
}

SshRun tst_RelaySsh::ssh(const QStringList &options, const QString &command, const QByteArray &input)
{
    return m_sshd.runClient(options, command, input, SshLimit);
}

void tst_RelaySsh::proxyCommandRunsACommand()
{
    for (int i = 0; i < InARow; ++i) {
        const SshRun run = ssh({QStringLiteral("-o"), QStringLiteral("ProxyCommand=") + proxyCommand()},
                               QStringLiteral("echo through $((40 + 2))"));
        QVERIFY2(run.exitCode == 0, qPrintable(QString::fromLocal8Bit(run.err) + m_sshd.log()));
        QCOMPARE(run.out, QByteArray("through 42\n"));
    }
}

// 20 MiB up into a checksum on the far side, and the same 20 MiB down from a file there.
void tst_RelaySsh::proxyCommandCopiesBothWays()
{
    const QStringList options{QStringLiteral("-o"), QStringLiteral("ProxyCommand=") + proxyCommand()};
    const QByteArray sum = QCryptographicHash::hash(m_payload, QCryptographicHash::Sha256).toHex();
    const QString remoteFile = m_sshd.directory() + QStringLiteral("/copy.bin");

    const SshRun up = ssh(options, QStringLiteral("tee '%1' | sha256sum").arg(remoteFile), m_payload);
    QVERIFY2(up.exitCode == 0, qPrintable(QString::fromLocal8Bit(up.err)));
    QCOMPARE(up.out, sum + "  -\n");

    const SshRun down = ssh(options, QStringLiteral("cat '%1'").arg(remoteFile));
    QVERIFY2(down.exitCode == 0, qPrintable(QString::fromLocal8Bit(down.err)));
    QCOMPARE(down.out.size(), m_payload.size());
    QCOMPARE(QCryptographicHash::hash(down.out, QCryptographicHash::Sha256).toHex(), sum);
}

// ssh shows the proxy's own status line instead of waiting or a key exchange error.
void tst_RelaySsh::proxyCommandTellsARefusal()
{
    const SshRun run = ssh({QStringLiteral("-o"), QStringLiteral("ProxyCommand=") + proxyCommand(QStringLiteral("192.0.2.1:%p"))},
                           QStringLiteral("true"));
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains("quorvel-relay: proxy answered \"HTTP/1.0 403 Filtered\"\n"), run.err.constData());
}

// The window's way, with a local port: OpenSSH skips the greeting lines and the
// proxy's answer, closes first, and the relay listens again for the next one.
void tst_RelaySsh::throughTheListenerInARow()
{
    const quint16 listenPort = LoopbackListener::unusedPort();
    RelayCommand relay;
    QString why;
    QVERIFY2(relay.start({QStringLiteral("--listen"), QString::number(listenPort), QStringLiteral("--keep-listening"),
                          QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(m_tinyproxy.port()),
                          QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(m_sshd.port())},
                         &why),
             qPrintable(why));
    // The relay's port instead of sshd's (the later -p wins).
    const QStringList options{QStringLiteral("-p"), QString::number(listenPort)};
    for (int i = 0; i < InARow; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), 5000);
        const SshRun run = ssh(options, QStringLiteral("echo listener"));
        QVERIFY2(run.exitCode == 0, qPrintable(QString::fromLocal8Bit(run.err) + QString::fromLocal8Bit(relay.stdErr())));
        QCOMPARE(run.out, QByteArray("listener\n"));
    }
    QVERIFY(relay.isRunning());
}

QTEST_GUILESS_MAIN(tst_RelaySsh)
#include "tst_relay_ssh.moc"
