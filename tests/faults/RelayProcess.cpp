/*
 * Runs the relay as a child process and reads its resource use from /proc. The options become a
 * command line, start() launches it and can wait until the port is listened on, and all later
 * calls work on that one QProcess. The /proc readers look the child up by its current pid, so
 * their numbers mean something only while it runs.
 */
#include "RelayProcess.h"

#include "SessionHarness.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

RelayProcess::~RelayProcess()
{
    kill();
}

QString RelayProcess::executable()
{
    return QStringLiteral(QUORVEL_RELAY_PATH);
}

QStringList RelayProcess::arguments(const Options &options)
{
    QStringList args{QStringLiteral("--listen"), QString::number(options.listenPort),
                     QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(options.proxyPort),
                     QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(options.destPort)};
    if (!options.logFile.isEmpty())
        args << QStringLiteral("--log") << options.logFile;
    if (options.keepListening)
        args << QStringLiteral("--keep-listening");
    if (options.verbose)
        args << QStringLiteral("-v");
    return args;
}

bool RelayProcess::start(const Options &options, bool waitForListening, QString *why)
{
    // Merged, so that what the relay writes to stderr also shows up in the failure text below.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    const int limit = options.descriptorLimit;
    if (limit > 0) {
        // Runs in the child between fork and exec, so the test's own limit stays as it is; limit
        // is captured by value.
        m_process.setChildProcessModifier([limit] {
            const rlimit lim{rlim_t(limit), rlim_t(limit)};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        });
    }
    // setpriv replaces itself with the relay by exec, so the pid, and with it kill() and the /proc
    // readers, still refer to the relay.
    if (options.asNobody) {
        m_process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                               QStringLiteral("--clear-groups"), executable()}
                                                       + arguments(options));
    } else {
        m_process.start(executable(), arguments(options));
    }
    if (!m_process.waitForStarted(StartLimit)) {
        *why = QStringLiteral("cannot start: ") + m_process.errorString();
        return false;
    }
    if (!waitForListening)
        return true;
    // An early exit ends the wait too, so the state is checked again afterwards.
    const bool up = QTest::qWaitFor(
        [&] { return m_process.state() != QProcess::Running || SessionHarness::isListenedOn(options.listenPort); },
        StartLimit);
    if (!up || m_process.state() != QProcess::Running) {
        *why = QStringLiteral("the relay does not listen: ") + QString::fromLocal8Bit(m_process.readAll());
        return false;
    }
    return true;
}

void RelayProcess::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        // Waiting reaps the child, for at most StartLimit.
        m_process.waitForFinished(StartLimit);
    }
}

bool RelayProcess::waitForExit(int limitMs)
{
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first.
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(limitMs);
}

int RelayProcess::descriptorCount() const
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

qint64 RelayProcess::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double RelayProcess::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // After the cut, field 3 is at index 0, so fields 14 and 15 are at 11 and 12; 250 and 50 ticks
    // at 100 per second make 3.0.
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here (from 0).
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}
