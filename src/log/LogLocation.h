#pragma once

#include <QProcessEnvironment>
#include <QString>

// Where the traffic log's files go.
//
// Beside the program's executable when that directory is the user's own work
// place: one the user owns and can write, and not a bin folder (a build tree,
// a copy in the user's own folder). An installed program (one in a bin folder
// of an install prefix, as /usr/bin, /usr/local/bin or ~/.local/bin, or in any
// folder its user does not own) never writes beside itself, even as root, who
// can write anywhere: there the log goes to the user's state directory instead,
// $XDG_STATE_HOME/quorvel/ (by default ~/.local/state/quorvel/), as the XDG
// base directory rules place state that should outlive a run but is not worth
// backing up.
//
// The state directory is created owner-only (0700); missing parents are created
// the same way. What is in its place already must be a real directory of this
// user: a symbolic link there is refused, not followed, for the same reason the
// log file itself is never written through a link. When neither place can be
// used (Nowhere), nothing is written: the traffic log reports every write as a
// failure, and problem() says why the state directory was not used.
class LogLocation {
public:
    enum class Place {
        BesideProgram,
        StateDirectory,
        // Neither place is usable; directory() is the program's directory, for
        // messages only: nothing is written there.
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
    // Whether a program in this directory counts as installed: the directory
    // is a bin folder, or its user (the effective one) does not own it.
    static bool isInstalledPlace(const QString &programDirectory);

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
