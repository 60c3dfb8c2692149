// Closing the window ends the program at once, whatever the tunnel is doing:
// here a client waits while the proxy's host name is being looked up and the
// name server never answers. Qt's look-up thread would be joined at exit for
// as long as the resolver keeps trying, so the program must not wait for it.
//
// The real program runs in a mount and network namespace of its own, with
// only loopback up, a resolv.conf that names 127.0.0.1 and a name server
// there that never answers (see CloseScenario): no query can leave the machine.
// The window driver loaded into the program plays the user (CloseScenario).
//
// Closing the window also ends the traffic log: the entries of clients whose
// tunnel never came up, held until a next write, are in the file then.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int StartLimit = 20000;
// The whole end of the program, once the window is closed.
constexpr int ExitLimit = 2000;
// Longer than any test waits: a look-up that is not abandoned holds the program this long.
const QByteArray ResolverOptions = QByteArrayLiteral("options timeout:30 attempts:2\n");

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A copy of the program in dir, so that the log it writes beside itself
// lands there and not in the build tree; an installed-looking program writes
// to the state directory instead (XDG_STATE_HOME, set by the tests). Empty
// if it cannot be made.
QString copyOfProgram(const QTemporaryDir &dir)
{
    const QString copy = dir.filePath(QStringLiteral("quorvel"));
    if (!QFile::copy(QStringLiteral(QUORVEL_PROGRAM_PATH), copy)
        || !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    return copy;
}

// The window under the offscreen platform with the driver plugin loaded.
QProcessEnvironment driverEnvironment(const QTemporaryDir &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(QUORVEL_DRIVER_PLUGIN_PATH));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("quorvelwindowdriver:close-during-lookup"));
    return env;
}

// unshare's arguments for a mount and network namespace of the program's own;
// without root, a user namespace of our own makes the others possible.
QStringList namespaceArguments()
{
    QStringList args;
    if (::geteuid() != 0)
        args << QStringLiteral("-r");
    return args << QStringLiteral("-m") << QStringLiteral("-n") << QStringLiteral("--") << QStringLiteral("sh")
                << QStringLiteral("-c");
}

// Reads the program's output until the driver closes the window or the program ends.
bool waitForClosing(QProcess &program, QByteArray &output)
{
    return QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("driver: closing") || program.state() == QProcess::NotRunning;
        },
        StartLimit);
}

// Whether the program ended before the driver closed it because this machine
// has no namespaces or name server for it.
bool cannotRunHere(QProcess &program, QByteArray &output)
{
    if (program.state() != QProcess::NotRunning)
        return false;
    output += program.readAll();
    return program.exitCode() == 77 || output.contains("Operation not permitted") || output.contains("driver: skip");
}

} // namespace

class tst_QuorvelExit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void closingDoesNotWaitForALookup();
    void closingWritesTheEntriesOfRefusedClients();
};

void tst_QuorvelExit::closingDoesNotWaitForALookup()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString resolv = dir.filePath(QStringLiteral("resolv.conf"));
    const QString nsswitch = dir.filePath(QStringLiteral("nsswitch.conf"));
    QVERIFY(writeFile(resolv, "nameserver 127.0.0.1\n" + ResolverOptions));
    QVERIFY(writeFile(nsswitch, "hosts: files dns\n"));

    const QString copy = copyOfProgram(dir);
    QVERIFY(!copy.isEmpty());

    QProcess program;
    QProcessEnvironment env = driverEnvironment(dir);
    env.insert(QStringLiteral("QUORVEL_DRIVER_PROXY"), QStringLiteral("quorvel-proxy.test"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setWorkingDirectory(dir.path());
    const QStringList args = namespaceArguments()
                             << QStringLiteral("ip link set lo up && mount --bind \"$1\" /etc/resolv.conf"
                                               " && mount --bind \"$2\" /etc/nsswitch.conf || exit 77; exec \"$0\"")
                             << copy << resolv << nsswitch;
    program.start(QStringLiteral("unshare"), args);
    if (!program.waitForStarted(StartLimit))
        QSKIP("unshare is not available");

    QByteArray output;
    const bool closing = waitForClosing(program, output);
    QElapsedTimer sinceClose;
    sinceClose.start();
    if (cannotRunHere(program, output))
        QSKIP(qPrintable(QStringLiteral("no private namespaces or name server here: ") + QString::fromLocal8Bit(output)));
    QVERIFY2(closing && output.contains("driver: closing"), output.constData());
    QVERIFY2(!output.contains("did not hang"), output.constData());

    // It may have ended already, while its output was being read.
    const bool ended = program.state() == QProcess::NotRunning || program.waitForFinished(ExitLimit);
    const qint64 took = sinceClose.elapsed();
    if (!ended) {
        program.kill();
        program.waitForFinished(StartLimit);
    }
    output += program.readAll();
    QVERIFY2(ended, qPrintable(QStringLiteral("the program still ran %1 ms after its window was closed; its output:\n")
                                   .arg(took)
                               + QString::fromLocal8Bit(output)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    qInfo("the program ended %lld ms after its window was closed", took);
}

// Three clients, each refused by the proxy (nothing listens on its port in
// the program's own network namespace), then the window is closed: no tunnel
// came up, so only the end of the program writes their entries.
void tst_QuorvelExit::closingWritesTheEntriesOfRefusedClients()
{
    constexpr int Clients = 3;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = copyOfProgram(dir);
    QVERIFY(!copy.isEmpty());

    QProcess program;
    QProcessEnvironment env = driverEnvironment(dir);
    env.insert(QStringLiteral("QUORVEL_DRIVER_PROXY"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("QUORVEL_DRIVER_PROXY_PORT"), QStringLiteral("9"));
    env.insert(QStringLiteral("QUORVEL_DRIVER_CLIENTS"), QString::number(Clients));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setWorkingDirectory(dir.path());
    program.start(QStringLiteral("unshare"), namespaceArguments()
                                                 << QStringLiteral("ip link set lo up || exit 77; exec \"$0\"") << copy);
    if (!program.waitForStarted(StartLimit))
        QSKIP("unshare is not available");

    QByteArray output;
    const bool closing = waitForClosing(program, output);
    if (cannotRunHere(program, output))
        QSKIP(qPrintable(QStringLiteral("no private namespaces or name server here: ") + QString::fromLocal8Bit(output)));
    QVERIFY2(closing && output.contains("driver: closing"), output.constData());
    QVERIFY2(program.state() == QProcess::NotRunning || program.waitForFinished(StartLimit), output.constData());
    output += program.readAll();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(output.count("driver: client refused: "), Clients);

    QByteArray log = readFile(dir.filePath(QStringLiteral("debug.log")));
    if (log.isEmpty())
        log = readFile(dir.filePath(QStringLiteral("state/quorvel/debug.log")));
    static const QRegularExpression entries(
        QStringLiteral("\\A(Connection request from \\S+ \\[127\\.0\\.0\\.1\\] <> ID: \\d+\r\n){%1}\\z").arg(Clients));
    QVERIFY2(entries.match(QString::fromLatin1(log)).hasMatch(),
             qPrintable(QStringLiteral("the log holds:\n") + QString::fromLatin1(log) + QStringLiteral("\noutput:\n")
                        + QString::fromLocal8Bit(output)));
}

QTEST_GUILESS_MAIN(tst_QuorvelExit)
#include "tst_quorvel_exit.moc"
