/*
 * Checks which directory LogLocation::resolve() picks for debug.log, and what a TrafficLog built
 * on that choice then does on disk. Each test starts from a fresh temporary root with a program
 * directory in it, shapes the directories, hands resolve() an environment built by hand, and
 * compares place, paths and problem text. Tests that need the fallback call
 * makeProgramDirectoryReadOnly() before resolve(), since the choice depends on the directories as
 * they are at that moment. The block it sets up lives in m_blocker until cleanup() lifts it, which
 * has to happen before the root is deleted.
 */
#include "LogLocation.h"
#include "TrafficLog.h"
#include "WriteBlocker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Lets a Place travel through the QVariant-based columns of the test data tables.
Q_DECLARE_METATYPE(LogLocation::Place)

namespace {

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// bits: 040700 becomes 0700. A failed call gives mode_t(-1), which no masked mode can equal, so a
// missing path fails the comparison.
mode_t permissions(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

} // namespace

// Where debug.log goes: beside the program when its directory is the user's
// own and can be written, otherwise (an installed program, a directory that
// cannot be written) in the user's state directory, which must be a real
// directory.
class TestLogLocation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void writableProgramDirectoryKeepsTheLogBesideIt();
    void installedProgramNeverWritesBesideItself_data();
    void installedProgramNeverWritesBesideItself();
    void readOnlyProgramDirectory_data();
    void readOnlyProgramDirectory();
    void stateDirectoryInPlaceIsRefusedUnlessARealDirectory_data();
    void stateDirectoryInPlaceIsRefusedUnlessARealDirectory();
    void existingStateDirectoryIsUsedAsItIs();

private:
    // Makes the program's directory unwritable in a way that also stops root
    // (CI runs the tests as root): a read-only bind mount there, plain
    // permission bits otherwise.
    void makeProgramDirectoryReadOnly();
    // Places a relative name under this test's root; "program" therefore yields the same path as
    // m_program, which the data tables rely on.
    QString path(const QString &relative) const { return m_root->filePath(relative); }

    // Declared before m_blocker, so that even plain member destruction would let the blocker go
    // first and the directory tree after it.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_program;
    // Null while nothing is blocked; cleanup() takes a non-null pointer to mean that there is a
    // block to undo.
    std::unique_ptr<WriteBlocker> m_blocker;
};

void TestLogLocation::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // A build tree's kind of directory: the user's own, not a bin folder.
    m_program = path(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(m_program));
}

void TestLogLocation::cleanup()
{
    // Must come before the root goes: entries under a read-only mount or in a directory without
    // write permission cannot be removed.
    if (m_blocker)
        QCOMPARE(m_blocker->unblock(), QString());
    // The chmod after this gives the program directory ordinary permissions again, whatever mode
    // the test left, so that its contents can be deleted.
    m_blocker.reset();
    ::chmod(QFile::encodeName(m_program).constData(), 0755);
    m_root.reset();
}

void TestLogLocation::makeProgramDirectoryReadOnly()
{
    // Mode bits do not hold root back, so root gets the mount; an ordinary user may not mount but
    // is stopped by the mode.
    const auto kind = ::geteuid() == 0 ? WriteBlocker::Kind::ReadOnlyMount : WriteBlocker::Kind::NoWritePermission;
    m_blocker = std::make_unique<WriteBlocker>(kind, m_program);
    if (const QString why = m_blocker->prepare(); !why.isEmpty()) {
        // Dropped before skipping, so that cleanup() does not try to unblock something that was
        // never blocked.
        m_blocker.reset();
        QSKIP(qPrintable(why));
    }
    QCOMPARE(m_blocker->block(QDir(m_program).filePath(QStringLiteral("debug.log"))), QString());
}

void TestLogLocation::writableProgramDirectoryKeepsTheLogBesideIt()
{
    QProcessEnvironment env;
    // Both variables offer a usable fallback, so the result shows that the program's directory is
    // preferred and not merely the last one left.
    env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));

    const LogLocation location = LogLocation::resolve(m_program, env);
    QCOMPARE(location.place(), LogLocation::Place::BesideProgram);
    QVERIFY(location.isBesideProgram());
    QCOMPARE(location.filePath(), QDir(m_program).filePath(QStringLiteral("debug.log")));
    QCOMPARE(location.problem(), QString());
    // Nothing is made in the state directory when it is not needed.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("state"))));
}

void TestLogLocation::installedProgramNeverWritesBesideItself_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stateUsable");
    QTest::newRow("a bin folder") << "bin" << true;
    QTest::newRow("a bin folder, no state directory") << "bin" << false;
    QTest::newRow("another user's folder") << "foreign" << true;
    QTest::newRow("another user's folder, no state directory") << "foreign" << false;
}

// Writable as it is (by root, or in the user's own ~/.local/bin), the folder of
// an installed program still never holds its log: the state directory does, or
// nothing when there is none.
void TestLogLocation::installedProgramNeverWritesBesideItself()
{
    QFETCH(QString, kind);
    QFETCH(bool, stateUsable);
    // This folder belongs to the user running the test, so it is its path that makes it count as
    // installed; the root, with the same owner, must not count.
    QString program = path(QStringLiteral("usr/bin"));
    if (kind == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("needs root to give a writable directory to another user");
        // Reuses the directory init() made, whose path is not that of a bin folder. With mode 0777
        // anyone may write there, so the owner is what has to rule it out.
        program = m_program;
        QCOMPARE(::chown(QFile::encodeName(program).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(program).constData(), 0777), 0);
    }
    // Creates usr/bin for the first kind and succeeds without change for the directory that
    // already exists.
    QVERIFY(QDir().mkpath(program));
    QVERIFY(LogLocation::isInstalledPlace(program));
    QVERIFY(!LogLocation::isInstalledPlace(m_root->path()));
    QProcessEnvironment env;
    // Without this the environment stays empty, HOME included, so there is no state directory to
    // fall back on.
    if (stateUsable)
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));

    const LogLocation location = LogLocation::resolve(program, env);
    QVERIFY(!location.isBesideProgram());
    if (stateUsable) {
        QCOMPARE(location.place(), LogLocation::Place::StateDirectory);
        QCOMPARE(location.directory(), path(QStringLiteral("state/quorvel")));
    } else {
        QCOMPARE(location.place(), LogLocation::Place::Nowhere);
        QVERIFY(!location.problem().isEmpty());
    }
    TrafficLog log(location);
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    log.tunnelStarted();
    log.tunnelStopped();
    // Two log calls but one expected report: with nowhere to write, the failure is signalled once
    // and not for each entry.
    QCOMPARE(failed.size(), stateUsable ? 0 : 1);
    QVERIFY2(QDir(program).isEmpty(), qPrintable(QDir(program).entryList().join(u' ')));
    if (stateUsable)
        QVERIFY(QFileInfo(location.filePath()).size() > 0);
}

void TestLogLocation::readOnlyProgramDirectory_data()
{
    QTest::addColumn<QString>("stateHome");  // XDG_STATE_HOME below the root; "-" unset
    QTest::addColumn<QString>("home");       // HOME below the root; "-" unset
    QTest::addColumn<LogLocation::Place>("place");
    QTest::addColumn<QString>("expected");   // the directory below the root; "program" for the program's

    const auto State = LogLocation::Place::StateDirectory;
    QTest::newRow("XDG_STATE_HOME set") << "xdg/state" << "home" << State << "xdg/state/quorvel";
    QTest::newRow("XDG_STATE_HOME unset") << "-" << "home" << State << "home/.local/state/quorvel";
    QTest::newRow("XDG_STATE_HOME empty") << "" << "home" << State << "home/.local/state/quorvel";
    // The star tells the test to pass the rest as it stands, here "relative", instead of turning
    // it into an absolute path under the root.
    QTest::newRow("XDG_STATE_HOME relative, ignored") << "*relative" << "home" << State
                                                      << "home/.local/state/quorvel";
    // With no place found, directory() still names the program's directory.
    QTest::newRow("neither set") << "-" << "-" << LogLocation::Place::Nowhere << "program";
}

void TestLogLocation::readOnlyProgramDirectory()
{
    QFETCH(QString, stateHome);
    QFETCH(QString, home);
    QFETCH(LogLocation::Place, place);
    QFETCH(QString, expected);

    makeProgramDirectoryReadOnly();
    QProcessEnvironment env;
    // Three ways to set the variable: a leading star passes the text unchanged, "-" leaves it out,
    // and other text is placed under the root.
    if (stateHome.startsWith(QLatin1Char('*')))
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.mid(1));
    else if (stateHome != QLatin1String("-"))
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.isEmpty() ? QString() : path(stateHome));
    if (home != QLatin1String("-"))
        env.insert(QStringLiteral("HOME"), path(home));

    const LogLocation location = LogLocation::resolve(m_program, env);
    QCOMPARE(location.place(), place);
    QVERIFY(!location.isBesideProgram());
    QCOMPARE(location.directory(), path(expected));
    QCOMPARE(location.filePath(), QDir(path(expected)).filePath(QStringLiteral("debug.log")));
    // Nothing was created in this case, so the checks of new directories below do not apply.
    if (place == LogLocation::Place::Nowhere) {
        QVERIFY(!location.problem().isEmpty());
        return;
    }
    QCOMPARE(location.problem(), QString());
    // Created owner-only, and so is every parent that had to be made.
    for (QString dir = path(expected); dir != m_root->path(); dir = QFileInfo(dir).path()) {
        // For home/.local/state/quorvel this checks quorvel, state, .local and home, then stops at
        // the root, which the test made itself.
        QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
        QCOMPARE(permissions(dir), mode_t(0700));
    }
    // Asking again finds it and changes nothing.
    QCOMPARE(LogLocation::resolve(m_program, env).directory(), location.directory());
}

void TestLogLocation::stateDirectoryInPlaceIsRefusedUnlessARealDirectory_data()
{
    QTest::addColumn<QString>("kind");
    // A fragment that the problem text must contain, so each refusal has to name its own cause.
    QTest::addColumn<QString>("reason");
    QTest::newRow("symbolic link to a directory") << "link" << "symbolic link";
    QTest::newRow("dangling symbolic link") << "dangling" << "symbolic link";
    QTest::newRow("regular file") << "file" << "not a directory";
    QTest::newRow("another user's directory") << "foreign" << "another user";
}

void TestLogLocation::stateDirectoryInPlaceIsRefusedUnlessARealDirectory()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QString stateHome = path(QStringLiteral("state"));
    // Exactly the path resolve() would use under this XDG_STATE_HOME, so it meets what is put
    // there.
    const QString planted = QDir(stateHome).filePath(QStringLiteral("quorvel"));
    const QString elsewhere = path(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(stateHome));
    QVERIFY(QDir().mkdir(elsewhere));
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, planted));
    } else if (kind == QLatin1String("dangling")) {
        // The target is left missing on purpose: creating something through the link would make it
        // appear, which is checked further down.
        QVERIFY(QFile::link(path(QStringLiteral("nothing-here")), planted));
    } else if (kind == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("needs root to give a directory to another user");
        QVERIFY(QDir().mkdir(planted));
        QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    } else {
        // Opening for writing is enough to create the empty file, and it is closed at the end of
        // the block.
        QFile file(planted);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    makeProgramDirectoryReadOnly();
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    const LogLocation location = LogLocation::resolve(m_program, env);

    QCOMPARE(location.place(), LogLocation::Place::Nowhere);
    QVERIFY2(location.problem().contains(reason), qPrintable(location.problem()));
    QVERIFY2(location.problem().contains(planted), qPrintable(location.problem()));
    // The log stays where writes fail and are reported, never behind the link.
    QCOMPARE(location.directory(), m_program);
    QVERIFY(QDir(elsewhere).isEmpty());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("nothing-here"))));

    // The log's write failure says why the state directory was not used.
    TrafficLog log(location);
    // The spy has to be in place before the first entry, because the report is expected by the
    // time tunnelStarted() returns.
    QSignalSpy failed(&log, &TrafficLog::writeFailed);
    log.tunnelStarted();
    QCOMPARE(failed.size(), 1);
    // The signal's second argument carries the message text.
    const QString told = failed.at(0).at(1).toString();
    QVERIFY2(told.contains(location.problem()), qPrintable(told));
    QVERIFY(QDir(elsewhere).isEmpty());
}

void TestLogLocation::existingStateDirectoryIsUsedAsItIs()
{
    const QString state = path(QStringLiteral("state/quorvel"));
    QVERIFY(QDir().mkpath(state));
    // Set explicitly, since the mode mkpath() gives depends on the umask. 0750 differs from the
    // 0700 of newly made directories, so a resolve() that tightened the mode would show.
    QVERIFY(::chmod(QFile::encodeName(state).constData(), 0750) == 0);
    const QString earlier = QDir(state).filePath(QStringLiteral("debug.log"));
    {
        // The inner scope closes the file, so its bytes are on disk before the size is read below.
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an earlier run\r\n");
    }

    makeProgramDirectoryReadOnly();
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
    const LogLocation location = LogLocation::resolve(m_program, env);
    QCOMPARE(location.place(), LogLocation::Place::StateDirectory);
    QCOMPARE(location.filePath(), earlier);
    // The user's own choice of mode stays; an earlier log waits for the first write.
    QCOMPARE(permissions(state), mode_t(0750));
    // "an earlier run" is 14 characters and the line end 2 more; any other size would mean that
    // resolve() itself had touched the log.
    QCOMPARE(QFileInfo(earlier).size(), qint64(16));
}

QTEST_GUILESS_MAIN(TestLogLocation)
#include "tst_loglocation.moc"
