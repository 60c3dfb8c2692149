#pragma once

#include "LogBacklog.h"
#include "LogEntryFormat.h"
#include "LogStage.h"
#include "TimeLimits.h"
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

class LogDirectoryWatch;
class LogLocation;

// The traffic log: one entry per moment the tunnel session reports, kept in the
// file "debug.log" beside the program's executable, or in the user's state
// directory when the program's directory cannot be written (LogLocation).
// How the entries read is LogEntryFormat's; the log itself is the one tunnel
// at a time's sink, and tunnelLog() makes one for each of several tunnels at
// once, all writing into this log's one file.
//
// After every moment but clientAccepted the file holds the whole log of the
// run, byte for byte (with a writer thread: once the entries in flight are
// written, see below); what could not be written waits in memory (LogBacklog).
// The first write of a run replaces a file left by an earlier run; until then
// it is not touched. The file stays open for the run and locked against other
// runs; a second run in the same directory logs into "debug-2.log" beside it
// (LogFile).
//
// A failing write never stops the relay: the moment returns and the text waits
// for the next moment that can write. Each streak of failures is reported once
// (writeFailed), and so is its end (writeRecovered).
//
// Moments arrive one at a time on the event loop thread. By default each is
// written before it returns. With a writer thread (setWriterThread, as the
// programs run it), a moment hands its entry to that thread (LogStage) and
// returns: the entries are written whole and in the order of the moments, the
// ones that wait together in one gathered write, and the file is behind the
// moments by at most LogStage's limit of bytes in flight (2 MiB) for all
// tunnels together, as a moment waits for room beyond it, and by at most the
// log's wake delay (TimeLimits) in time. Since the session sends a chunk
// before its moment, what the peers were sent is never more than that ahead
// of the file, even when the program is killed. Failures, recoveries and files
// begun anew are found on the writer thread and told on the event loop, in
// order, as without it; writeHeld(), flushLogFile(), the setters and the
// read-outs first wait until every entry handed over is written.
class TrafficLog : public QObject, public TunnelLogSink {
    Q_OBJECT
public:
    using Clock = LogEntryFormat::Clock;

    static constexpr qint64 DefaultWaitingLimit = LogBacklog::DefaultWaitingLimit;

    // Logs into "debug.log" where LogLocation puts it for the running program.
    explicit TrafficLog(QObject *parent = nullptr);
    // Logs into "debug.log" at the given location. When it has a problem (the
    // state directory could not be used), every write failure tells it too; a
    // location that is Nowhere is never written, each write fails with it.
    explicit TrafficLog(const LogLocation &location, QObject *parent = nullptr);
    // Logs into the given file (tests, measurements).
    explicit TrafficLog(const QString &filePath, QObject *parent = nullptr);
    ~TrafficLog() override;

    // A new path is begun afresh at its first write, like the first write of a run.
    void setFilePath(const QString &path);
    // The log's wake delay and file check (TimeLimits::standard() until set).
    void setTimeLimits(const TimeLimits &limits);
    void setClock(Clock clock);
    void setLocale(const QLocale &locale);
    void setWaitingLimit(qint64 bytes);
    // How often a moment checks that the file is still the one written;
    // 0 checks at every moment. (Also set by setTimeLimits.)
    void setCheckInterval(std::chrono::milliseconds interval);
    // Writes on a thread of the log's own from now on (see above); off again
    // once everything handed to it is written.
    void setWriterThread(bool on);
    // Returns once the writer thread has written everything handed to it (at
    // once without one). What the writes found is told on the event loop.
    void finishWrites() const;

    // The file written: the path given, or a numbered name beside it
    // ("debug-2.log") when another run holds that one.
    QString filePath() const { finishWrites(); return m_backlog.file().path(); }
    // Bytes written to disk over the run; equals the file's size unless the file
    // had to be begun anew.
    qint64 bytesWritten() const { finishWrites(); return m_backlog.bytesWritten(); }
    // Log text in memory that the file does not hold yet.
    qint64 waitingBytes() const { finishWrites(); return m_backlog.waitingBytes(); }

    // A sink for tunnel `number` of several at once (NumberedTunnelLog); it
    // must go before this log does.
    std::unique_ptr<TunnelLogSink> tunnelLog(qint32 number);

    // The five moments of the one tunnel at a time. clientAccepted only
    // appends; the other four also bring the file up to date before they return.
    void clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId) override;
    void tunnelStarted() override;
    void clientData(const QByteArray &chunk) override;
    void serverData(const QByteArray &chunk) override;
    void tunnelStopped() override;
    // The same moments of a numbered tunnel among several.
    void clientAccepted(qint32 tunnel, const QString &remoteHost, const QString &remoteHostIP);
    void tunnelStarted(qint32 tunnel);
    void clientData(qint32 tunnel, const QByteArray &chunk);
    void serverData(qint32 tunnel, const QByteArray &chunk);
    void tunnelStopped(qint32 tunnel);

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
    using TunnelNumber = LogEntryFormat::TunnelNumber;
    using Side = LogEntryFormat::Side;
    using Stamp = LogEntryFormat::Stamp;

    // What a write found, to be told on the event loop.
    struct Finding {
        LogFile::Outcome outcome;
        QString path;
        QString requestedPath;
    };

    void stampMoment(TunnelNumber tunnel, Stamp which);
    // The chunk moments are appendLog followed by flushLogFile, done as one
    // gathered write: every relayed chunk is a moment, so the chunk goes to
    // the file from the session's buffer and is copied into memory only if the
    // write fails. The writer thread gets the chunk itself: its bytes are
    // shared, not copied.
    void dataMoment(TunnelNumber tunnel, Side side, const QByteArray &chunk);
    // Runs the step on the writer thread after the entries handed over before
    // it, or at once without one.
    void hand(qint64 bytes, std::function<void()> step);
    // Writes the entry on the writer thread after the steps handed over before
    // it, or at once without one.
    void handEntry(const EntryHead &head, const QByteArray &data, QByteArrayView suffix);
    // On the writer thread: the entries that waited, in one write.
    void writeEntries(std::span<const LogStage::Entry> entries);
    // finishWrites(), then tells what the writes found at once.
    void catchUp();
    // Writes the parts after what waits, on the thread that writes.
    void writeThrough(std::span<const QByteArrayView> parts, std::size_t groupSize = 0);
    // Checks the file after a change in its directory, on the thread that writes.
    void checkHere();
    // Tells the finding at once on the event loop; from the writer thread,
    // queues it for the event loop, when there is anything to tell.
    void found(const LogFile::Outcome &outcome);
    void tellFindings();
    void report(const Finding &finding);
    // Something in the file's directory was created, removed or renamed.
    void onDirectoryChanged();

    // Used on the thread that writes (the writer thread, or the event loop).
    LogBacklog m_backlog;
    LogDirectoryWatch *m_watch = nullptr;
    // The path last told by writingTo.
    QString m_toldPath;
    // Why the log is not in the state directory, for the write failures it causes.
    QString m_locationProblem;
    LogEntryFormat m_format;
    // The last write failed, as the thread that writes saw it.
    bool m_writeFailing = false;
    // The streak of failures told, on the event loop.
    bool m_failing = false;

    // Findings of the writer thread that the event loop has not told yet.
    std::mutex m_findingsMutex;
    std::vector<Finding> m_findings;
    // Wakes the writer thread for entries that did not (the wake delay).
    QTimer m_kick;
    // Declared last, so that it goes first: its last entries are written
    // while everything they use is still there.
    std::unique_ptr<LogStage> m_stage;
};
