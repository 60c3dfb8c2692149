// Closing the window ends the program at once, whatever the tunnel is doing:
// here a client waits while the proxy's host name is being looked up and the
// name server never answers. Qt's look-up thread would be joined at exit for
// as long as the resolver keeps trying, so the program must not wait for it.
//
// The real program runs in a mount and network namespace of its own, with
// only loopback up, a resolv.conf that names 127.0.0.1 and a name server
// there that never answers (see CloseScenario): no query can leave the machine.
// The window driver loaded into the program plays the user (CloseScenario).
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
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

} // namespace

class tst_QuorvelExit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void closingDoesNotWaitForALookup();
};

void tst_QuorvelExit::closingDoesNotWaitForALookup()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString resolv = dir.filePath(QStringLiteral("resolv.conf"));
    const QString nsswitch = dir.filePath(QStringLiteral("nsswitch.conf"));
    QVERIFY(writeFile(resolv, "nameserver 127.0.0.1\n" + ResolverOptions));
    QVERIFY(writeFile(nsswitch, "hosts: files dns\n"));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(QUORVEL_DRIVER_PLUGIN_PATH));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("quorvelwindowdriver:close-during-lookup"));
    env.insert(QStringLiteral("QUORVEL_DRIVER_PROXY"), QStringLiteral("quorvel-proxy.test"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setWorkingDirectory(dir.path());
    QStringList args;
    // Without root, a user namespace of our own makes the others possible.
    if (::geteuid() != 0)
        args << QStringLiteral("-r");
    args << QStringLiteral("-m") << QStringLiteral("-n") << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c")
         << QStringLiteral("ip link set lo up && mount --bind \"$1\" /etc/resolv.conf"
                           " && mount --bind \"$2\" /etc/nsswitch.conf || exit 77; exec \"$0\"")
         << QStringLiteral(QUORVEL_PROGRAM_PATH) << resolv << nsswitch;
    program.start(QStringLiteral("unshare"), args);
    if (!program.waitForStarted(StartLimit))
        QSKIP("unshare is not available");

    QByteArray output;
    const bool closing = QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("driver: closing") || program.state() == QProcess::NotRunning;
        },
        StartLimit);
    QElapsedTimer sinceClose;
    sinceClose.start();
    if (program.state() == QProcess::NotRunning) {
        output += program.readAll();
        if (program.exitCode() == 77 || output.contains("Operation not permitted") || output.contains("driver: skip"))
            QSKIP(qPrintable(QStringLiteral("no private namespaces or name server here: ") + QString::fromLocal8Bit(output)));
    }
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

QTEST_GUILESS_MAIN(tst_QuorvelExit)
#include "tst_quorvel_exit.moc"
