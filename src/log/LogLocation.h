#pragma once

#include <QProcessEnvironment>
#include <QString>

// Where the traffic log's files go.
//
// Beside the program's executable when that directory can be written (a build
// tree, a copy in the user's own folder). An installed program lies in a
// directory the user cannot write (/usr/bin), so there the log goes to the
// user's state directory instead, $XDG_STATE_HOME/quorvel/ (by default
// ~/.local/state/quorvel/), as the XDG base directory rules place state that
// should outlive a run but is not worth backing up.
//
// The state directory is created owner-only (0700); missing parents are created
// the same way. What is in its place already must be a real directory of this
// user: a symbolic link there is refused, not followed, for the same reason the
// log file itself is never written through a link. When neither place can be
// used, the location stays beside the program, whose writes then fail and are
// reported like any other write failure, and problem() says why the state
// directory was not used.
class LogLocation {
public:
    enum class Place {
        BesideProgram,
        StateDirectory,
        // Neither place is usable; directory() is the program's directory.
        Nowhere,
    };

    static constexpr const char *FileName = "debug.log";
    static constexpr const char *StateSubdirectory = "quorvel";

    // For the running program: its executable's directory and this process's
    // environment (XDG_STATE_HOME, HOME).
    static LogLocation resolve();
    // Creates the state directory if it is chosen and missing.
    static LogLocation resolve(const QString &programDirectory, const QProcessEnvironment &environment);

    // The state directory the environment names, whether it exists or not:
    // $XDG_STATE_HOME/quorvel when that is an absolute path (a relative one is
    // ignored, as the XDG rules say), otherwise $HOME/.local/state/quorvel.
    static QString stateDirectory(const QProcessEnvironment &environment);

    Place place() const { return m_place; }
    bool isBesideProgram() const { return m_place == Place::BesideProgram; }
    // The directory the log's files go to.
    QString directory() const { return m_directory; }
    // A file of that name in directory(); "debug.log" by default.
    QString filePath(const QString &fileName = QLatin1String(FileName)) const;
    // Why the state directory could not be used; empty when nothing went wrong.
    QString problem() const { return m_problem; }

private:
    LogLocation(Place place, QString directory, QString problem = QString());

    Place m_place;
    QString m_directory;
    QString m_problem;
};
