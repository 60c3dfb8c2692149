#pragma once

#include "LogFile.h"
#include "LogStage.h"
#include "TunnelLogSink.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class LogLocation;
class QFileSystemWatcher;

// The traffic log: one entry per moment the tunnel session reports, kept in the
// file "debug.log" beside the program's executable, or in the user's state
// directory when the program's directory cannot be written (LogLocation).
//
// After every moment but clientAccepted the file holds the whole log of the
// run, byte for byte (with a writer thread: once the entries in flight are
// written, see below). The file is the record: each moment appends only what the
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
// Moments arrive one at a time on the event loop thread. By default each is
// written before it returns. With a writer thread (setWriterThread, as the
// programs run it), a moment hands its entry to that thread (LogStage) and
// returns: the entries are written whole and in the order of the moments, the
// ones that wait together in one gathered write, and the file is behind the
// moments by at most LogStage's limit of bytes in flight (2 MiB), as a moment
// waits for room beyond it, and by at most KickDelay in time. Since the session sends
// a chunk before its moment, what a peer was sent is never more than that
// ahead of the file, even when the program is killed. Failures, recoveries and
// files begun anew are found on the writer thread and told on the event loop,
// in order, as without it; writeHeld(), flushLogFile(), the setters and the
// read-outs first wait until every entry handed over is written.
class TrafficLog : public QObject, public TunnelLogSink {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr qint64 DefaultWaitingLimit = qint64(64) * 1024 * 1024;
    // A writer thread that sleeps is woken for a small entry this much later,
    // with whatever came in the meantime: one wake-up for many small chunks.
    static constexpr std::chrono::milliseconds KickDelay{1};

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
    // Writes on a thread of the log's own from now on (see above); off again
    // once everything handed to it is written.
    void setWriterThread(bool on);
    bool hasWriterThread() const { return m_stage != nullptr; }
    // Returns once the writer thread has written everything handed to it (at
    // once without one). What the writes found is told on the event loop.
    void finishWrites() const;

    // The file written: the path given, or a numbered name beside it
    // ("debug-2.log") when another run holds that one.
    QString filePath() const { finishWrites(); return m_file.path(); }
    // Bytes written to disk over the run; equals the file's size unless the file
    // had to be begun anew.
    qint64 bytesWritten() const { finishWrites(); return m_bytesWritten; }
    // Log text in memory that the file does not hold yet.
    qint64 waitingBytes() const { finishWrites(); return m_waiting.size(); }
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
    // What a write found, to be told on the event loop.
    struct Finding {
        LogFile::Outcome outcome;
        QString path;
        QString requestedPath;
    };

    // Runs the step on the writer thread after the entries handed over before
    // it, or at once without one.
    void hand(qint64 bytes, std::function<void()> step);
    // Writes the entry on the writer thread after the steps handed over before
    // it, or at once without one.
    void handEntry(QByteArrayView prefix, const QByteArray &data, QByteArrayView suffix);
    // On the writer thread: the entries that waited, in one write.
    void writeEntries(std::span<const LogStage::Entry> entries);
    // finishWrites(), then tells what the writes found at once.
    void catchUp();
    // Appends text at the end of the log, on the thread that writes.
    void appendHere(const QByteArray &text);
    // Checks the file after a change in its directory, on the thread that writes.
    void checkHere();
    // Tells the finding at once on the event loop; from the writer thread,
    // queues it for the event loop, when there is anything to tell.
    void found(const LogFile::Outcome &outcome);
    void tellFindings();

    // Appends the entry's parts to the log and writes everything the file lacks.
    // The parts are written straight from where they are, without being copied
    // into the log's memory unless the write fails.
    // With several entries, groupSize parts make one entry, kept or dropped
    // whole when the write fails.
    void writeThrough(std::span<const QByteArrayView> entry, std::size_t groupSize = 0);
    // Keeps unwritten text in memory, or counts it as missing past the limit.
    void keep(std::span<const QByteArrayView> parts);
    bool fits(qint64 bytes) const;
    QByteArray stampEntry(QByteArrayView label) const;
    void report(const Finding &finding);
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
    // The last write failed, as the thread that writes saw it.
    bool m_writeFailing = false;
    // The streak of failures told, on the event loop.
    bool m_failing = false;

    // Findings of the writer thread that the event loop has not told yet.
    std::mutex m_findingsMutex;
    std::vector<Finding> m_findings;
    // Wakes the writer thread for entries that did not (see KickDelay).
    QTimer m_kick;
    // Declared last, so that it goes first: its last entries are written
    // while everything they use is still there.
    std::unique_ptr<LogStage> m_stage;
};
