// What the real program answers before it has a window: --help and --version
// need no display, and with no platform to start it says in one line how to
// get a display instead of aborting in Qt.
#include <QProcess>
#include <QTest>

namespace {

constexpr int Limit = 20000;

} // namespace

class tst_QuorvelStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answersWithoutADisplay_data();
    void answersWithoutADisplay();
};

void tst_QuorvelStartup::answersWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");  // what standard output starts with
    QTest::addColumn<QByteArray>("err");  // the one line on standard error, in part

    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("Usage: quorvel") << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QByteArray("Usage: quorvel") << QByteArray();
    QTest::newRow("--version") << QStringList{"--version"} << 0
                               << QByteArray("quorvel " QUORVEL_VERSION "\n") << QByteArray();
    QTest::newRow("--version after a Qt option") << QStringList{"-style", "fusion", "--version"} << 0
                                                 << QByteArray("quorvel " QUORVEL_VERSION "\n") << QByteArray();
    QTest::newRow("no display") << QStringList{} << 1 << QByteArray() << QByteArray("needs a display");
}

void tst_QuorvelStartup::answersWithoutADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVEL_PROGRAM_PATH), arguments);
    QVERIFY(program.waitForFinished(Limit));
    const QByteArray stdOut = program.readAllStandardOutput();
    const QByteArray stdErr = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == status, stdOut + stdErr);
    QVERIFY2(stdOut.startsWith(out), stdOut.constData());
    if (err.isEmpty()) {
        QVERIFY2(stdErr.isEmpty(), stdErr.constData());
        return;
    }
    QVERIFY2(stdOut.isEmpty(), stdOut.constData());
    // One line that says what is missing and how to get it.
    QVERIFY2(stdErr.count('\n') == 1 && stdErr.endsWith('\n'), stdErr.constData());
    QVERIFY2(stdErr.startsWith("quorvel: ") && stdErr.contains(err) && stdErr.contains("make run"), stdErr.constData());
}

QTEST_GUILESS_MAIN(tst_QuorvelStartup)
#include "tst_quorvel_startup.moc"
