#pragma once

#include "LogFile.h"
#include "TunnelLogSink.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <span>

class LogLocation;
class QFileSystemWatcher;

// The traffic log: one entry per moment the tunnel session reports, kept in the
// file "debug.log" beside the program's executable, or in the user's state
// directory when the program's directory cannot be written (LogLocation).
//
// After every moment but clientAccepted the file holds the whole log of the
// run, byte for byte. The file is the record: each moment appends only what the
// file does not hold yet, so a run writes as many bytes as the log has (not the
// square of it), and memory holds only text that is not on disk yet. The first
// write of a run replaces a file left by an earlier run; until then it is not
// touched.
//
// The file stays open for the run and locked against other runs; a second run
// in the same directory logs into "debug-2.log" beside it (LogFile).
//
// A failing write never stops the relay: the moment returns, the text waits in
// memory (up to waitingLimit()) and goes to the file at the next moment that can
// write. Text past the limit is dropped, and one marked line in the file says
// how many bytes are missing there. Each streak of failures is reported once
// (writeFailed), and so is its end (writeRecovered).
//
// Moments arrive one at a time on the event loop thread; nothing is locked.
class TrafficLog : public QObject, public TunnelLogSink {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr qint64 DefaultWaitingLimit = qint64(64) * 1024 * 1024;

    // Logs into "debug.log" where LogLocation puts it for the running program.
    explicit TrafficLog(QObject *parent = nullptr);
    // Logs into "debug.log" at the given location. When it has a problem (the
    // state directory could not be used), every write failure tells it too; a
    // location that is Nowhere is never written, each write fails with it.
    explicit TrafficLog(const LogLocation &location, QObject *parent = nullptr);
    // Logs into the given file (tests, measurements).
    explicit TrafficLog(const QString &filePath, QObject *parent = nullptr);

    // A new path is begun afresh at its first write, like the first write of a run.
    void setFilePath(const QString &path);
    // The date and time of the start and stop entries; local time by default.
    void setClock(Clock clock);
    // The date (short form) and time of day (with seconds) of the start and stop
    // entries follow this locale; the system locale by default.
    void setLocale(const QLocale &locale);
    void setWaitingLimit(qint64 bytes);
    // How often a moment checks that the file is still the one written (a
    // watch on its directory tells of removals at once); 0 checks at every moment.
    void setCheckInterval(std::chrono::milliseconds interval);

    // The file written: the path given, or a numbered name beside it
    // ("debug-2.log") when another run holds that one.
    QString filePath() const { return m_file.path(); }
    // Bytes written to disk over the run; equals the file's size unless the file
    // had to be begun anew.
    qint64 bytesWritten() const { return m_bytesWritten; }
    // Log text in memory that the file does not hold yet.
    qint64 waitingBytes() const { return m_waiting.size(); }
    qint64 waitingLimit() const { return m_waitingLimit; }

    // The five moments. clientAccepted only appends; the other four also bring
    // the file up to date before they return.
    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;

    // Appends text at the end of the log; the file is not touched.
    void appendLog(const QByteArray &text);
    // Brings the file up to date with the whole log so far.
    void flushLogFile();
    // The program ends: the file gets what it does not hold yet (the entries of
    // clients whose tunnel never came up wait for a next moment that will not
    // come), so that it ends with every entry of the run. With nothing held the
    // file is not touched, not even begun.
    void writeHeld();

Q_SIGNALS:
    // The file could not be written; once per streak of failures.
    void writeFailed(const QString &path, const QString &reason);
    // The file is written again after a failure; everything kept in the
    // meantime is in it.
    void writeRecovered(const QString &path);
    // The file had been removed, cut or replaced from outside and was begun
    // anew with the moments from then on.
    void fileRecreated(const QString &path);
    // The log is written into path from now on: told at the run's first write,
    // and again whenever the file written changes its name. heldByAnother is the
    // path asked for when another run holds it and path is a numbered name
    // beside it; empty otherwise.
    void writingTo(const QString &path, const QString &heldByAnother);

private:
    // Appends the entry's parts to the log and writes everything the file lacks.
    // The parts are written straight from where they are, without being copied
    // into the log's memory unless the write fails.
    void writeThrough(std::span<const QByteArrayView> entry);
    // Keeps unwritten text in memory, or counts it as missing past the limit.
    void keep(std::span<const QByteArrayView> parts);
    bool fits(qint64 bytes) const;
    QByteArray stampEntry(QByteArrayView label) const;
    void report(const LogFile::Outcome &outcome);
    // Watches this directory alone for removals and renames; none for an empty one.
    void watchOnly(const QString &directory);
    // Something in the file's directory was created, removed or renamed.
    void onDirectoryChanged();

    LogFile m_file;
    QFileSystemWatcher *m_watch = nullptr;
    // The path last told by writingTo.
    QString m_toldPath;
    // Why the log is not in the state directory, for the write failures it causes.
    QString m_locationProblem;
    // The location was Nowhere: no file is written until another path is set.
    bool m_nowhere = false;
    Clock m_clock;
    QLocale m_locale;
    QString m_timeFormat;
    qint64 m_waitingLimit = DefaultWaitingLimit;

    // Text the file does not hold yet, in log order; a continuation of the file.
    QByteArray m_waiting;
    // Bytes dropped after m_waiting; the next write puts the gap marker there.
    qint64 m_missingBytes = 0;
    qint64 m_bytesWritten = 0;
    bool m_failing = false;
};
