#include "LogLocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t OwnerOnly = S_IRWXU;

// With the effective ids, as the later open of the log file will be checked.
bool canWriteInto(const QString &directory)
{
    return !directory.isEmpty()
           && ::faccessat(AT_FDCWD, QFile::encodeName(directory).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Creates every missing directory of the absolute path, each owner-only.
// Returns why it could not, or an empty string. Existing ones are left as they are.
QString makePath(const QString &path, bool *createdLast)
{
    *createdLast = false;
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString &part : parts) {
        prefix += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(prefix).constData(), OwnerOnly) == 0) {
            *createdLast = true;
        } else if (errno == EEXIST) {
            *createdLast = false;
        } else {
            return QStringLiteral("cannot create %1: %2").arg(quoted(prefix), qt_error_string(errno));
        }
    }
    return {};
}

// The state directory must be a real directory of this user that it can write.
QString checkStateDirectory(const QString &directory)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0)
        return QStringLiteral("cannot use %1: %2").arg(quoted(directory), qt_error_string(errno));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link (not followed)").arg(quoted(directory));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a directory").arg(quoted(directory));
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user").arg(quoted(directory));
    if (!canWriteInto(directory))
        return QStringLiteral("cannot write into %1: %2").arg(quoted(directory), qt_error_string(errno));
    return {};
}

} // namespace

LogLocation::LogLocation(Place place, QString directory, QString problem)
    : m_place(place), m_directory(std::move(directory)), m_problem(std::move(problem))
{
}

LogLocation LogLocation::resolve()
{
    return resolve(QCoreApplication::applicationDirPath(), QProcessEnvironment::systemEnvironment());
}

bool LogLocation::isInstalledPlace(const QString &programDirectory)
{
    // The install layout's folder for programs, by its name ("bin"), wherever
    // the prefix is: a build tree never puts the program in one.
    if (QDir(programDirectory).dirName() == QLatin1String(QUORVEL_INSTALL_BINDIR_NAME))
        return true;
    struct stat st {};
    return ::stat(QFile::encodeName(programDirectory).constData(), &st) != 0 || st.st_uid != ::geteuid();
}

LogLocation LogLocation::resolve(const QString &programDirectory, const QProcessEnvironment &environment)
{
    if (!isInstalledPlace(programDirectory) && canWriteInto(programDirectory))
        return LogLocation(Place::BesideProgram, programDirectory);

    const QString state = stateDirectory(environment);
    if (state.isEmpty())
        return LogLocation(Place::Nowhere, programDirectory,
                           QStringLiteral("neither XDG_STATE_HOME nor HOME names an absolute directory"));

    bool created = false;
    QString problem = makePath(state, &created);
    // The umask may have narrowed the mode further; it may not have widened it,
    // but make sure of owner-only anyway on what was made just now.
    if (problem.isEmpty() && created && ::chmod(QFile::encodeName(state).constData(), OwnerOnly) != 0)
        problem = QStringLiteral("cannot make %1 owner-only: %2").arg(quoted(state), qt_error_string(errno));
    if (problem.isEmpty())
        problem = checkStateDirectory(state);
    if (!problem.isEmpty())
        return LogLocation(Place::Nowhere, programDirectory, problem);
    return LogLocation(Place::StateDirectory, state);
}

QString LogLocation::stateDirectory(const QProcessEnvironment &environment)
{
    const QString stateHome = environment.value(QStringLiteral("XDG_STATE_HOME"));
    QString base;
    if (QDir::isAbsolutePath(stateHome)) {
        base = stateHome;
    } else {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (!QDir::isAbsolutePath(home))
            return {};
        base = QDir(home).filePath(QStringLiteral(".local/state"));
    }
    return QDir::cleanPath(QDir(base).filePath(QLatin1String(StateSubdirectory)));
}

QString LogLocation::filePath(const QString &fileName) const
{
    return QDir(m_directory).filePath(fileName);
}
