#include "TrafficLog.h"

#include "LogDirectoryWatch.h"
#include "LogLocation.h"
#include "NumberedTunnelLog.h"

#include <array>

#include <csignal>

namespace {

// A file size limit (ulimit -f) kills the program with SIGXFSZ at the write that
// crosses it. Ignored, that write fails with EFBIG instead and the log treats it
// like a full disk. A handler the program installed itself is left alone.
void ignoreFileSizeSignal()
{
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
        && current.sa_handler == SIG_DFL)
        ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

TrafficLog::TrafficLog(QObject *parent) : TrafficLog(LogLocation::resolve(), parent) {}

TrafficLog::TrafficLog(const LogLocation &location, QObject *parent) : TrafficLog(location.filePath(), parent)
{
    m_locationProblem = location.problem();
    m_backlog.setNowhere(location.place() == LogLocation::Place::Nowhere);
    if (!m_locationProblem.isEmpty())
        qWarning("Traffic log: the program's directory is not used for it and %s",
                 qUtf8Printable(m_locationProblem));
}

TrafficLog::TrafficLog(const QString &filePath, QObject *parent)
    : QObject(parent), m_backlog(filePath), m_watch(new LogDirectoryWatch(this))
{
    ignoreFileSizeSignal();
    m_kick.setSingleShot(true);
    m_kick.setTimerType(Qt::PreciseTimer);
    setTimeLimits(TimeLimits::standard());
    connect(&m_kick, &QTimer::timeout, this, [this] {
        if (m_stage)
            m_stage->kick();
    });
    connect(m_watch, &LogDirectoryWatch::changed, this, &TrafficLog::onDirectoryChanged);
}

TrafficLog::~TrafficLog() = default;

void TrafficLog::setFilePath(const QString &path)
{
    catchUp();
    m_backlog.setFilePath(path);
    m_locationProblem.clear();
    m_watch->stop();
    m_toldPath.clear();
}

void TrafficLog::setTimeLimits(const TimeLimits &limits)
{
    m_kick.setInterval(std::chrono::milliseconds(limits.logWakeDelay));
    if (m_stage)
        m_stage->setNap(m_kick.intervalAsDuration());
    setCheckInterval(std::chrono::milliseconds(limits.logFileCheck));
}

void TrafficLog::setCheckInterval(std::chrono::milliseconds interval)
{
    finishWrites();
    m_backlog.file().setCheckInterval(interval);
}

void TrafficLog::setClock(Clock clock)
{
    m_format.setClock(std::move(clock));
}

void TrafficLog::setLocale(const QLocale &locale)
{
    m_format.setLocale(locale);
}

void TrafficLog::setWaitingLimit(qint64 bytes)
{
    finishWrites();
    m_backlog.setWaitingLimit(bytes);
}

void TrafficLog::setWriterThread(bool on)
{
    if (on == (m_stage != nullptr))
        return;
    catchUp();
    m_kick.stop();
    // Three parts an entry, after what waits and a gap marker.
    constexpr int Batch = (LogFile::MaxParts - 2) / 3;
    m_stage = on ? std::make_unique<LogStage>([this](std::span<const LogStage::Entry> entries) { writeEntries(entries); },
                                              Batch, LogStage::DefaultInFlightLimit, m_kick.intervalAsDuration())
                 : nullptr;
}

void TrafficLog::hand(qint64 bytes, std::function<void()> step)
{
    if (m_stage)
        m_stage->push(bytes, std::move(step));
    else
        step();
}

void TrafficLog::handEntry(const EntryHead &head, const QByteArray &data, QByteArrayView suffix)
{
    if (!m_stage) {
        const QByteArrayView parts[] = {head.view(), data, suffix};
        writeThrough(parts);
        return;
    }
    if (m_stage->push(LogStage::Entry{head, data, suffix}) && !m_kick.isActive())
        m_kick.start();
}

void TrafficLog::writeEntries(std::span<const LogStage::Entry> entries)
{
    std::array<QByteArrayView, LogFile::MaxParts> parts{};
    std::size_t count = 0;
    for (const LogStage::Entry &entry : entries) {
        parts[count++] = entry.head.view();
        parts[count++] = entry.data;
        parts[count++] = entry.suffix;
    }
    writeThrough(std::span(parts.data(), count), 3);
}

void TrafficLog::finishWrites() const
{
    if (m_stage)
        m_stage->drain();
}

void TrafficLog::catchUp()
{
    finishWrites();
    tellFindings();
}

std::unique_ptr<TunnelLogSink> TrafficLog::tunnelLog(qint32 number)
{
    return std::make_unique<NumberedTunnelLog>(*this, number);
}

void TrafficLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    appendLog(LogEntryFormat::accepted(std::nullopt, remoteHost, remoteHostIP, requestId));
}

void TrafficLog::clientAccepted(qint32 tunnel, const QString &remoteHost, const QString &remoteHostIP)
{
    appendLog(LogEntryFormat::accepted(tunnel, remoteHost, remoteHostIP, tunnel));
}

void TrafficLog::tunnelStarted()
{
    stampMoment(std::nullopt, Stamp::Started);
}

void TrafficLog::tunnelStarted(qint32 tunnel)
{
    stampMoment(tunnel, Stamp::Started);
}

void TrafficLog::tunnelStopped()
{
    stampMoment(std::nullopt, Stamp::Stopped);
}

void TrafficLog::tunnelStopped(qint32 tunnel)
{
    stampMoment(tunnel, Stamp::Stopped);
}

void TrafficLog::clientData(const QByteArray &chunk)
{
    dataMoment(std::nullopt, Side::Client, chunk);
}

void TrafficLog::clientData(qint32 tunnel, const QByteArray &chunk)
{
    dataMoment(tunnel, Side::Client, chunk);
}

void TrafficLog::serverData(const QByteArray &chunk)
{
    dataMoment(std::nullopt, Side::Server, chunk);
}

void TrafficLog::serverData(qint32 tunnel, const QByteArray &chunk)
{
    dataMoment(tunnel, Side::Server, chunk);
}

void TrafficLog::stampMoment(TunnelNumber tunnel, Stamp which)
{
    handEntry(LogEntryFormat::stampHead(tunnel), m_format.stamp(which), {});
}

void TrafficLog::dataMoment(TunnelNumber tunnel, Side side, const QByteArray &chunk)
{
    handEntry(LogEntryFormat::dataHead(tunnel, side, chunk.size()), chunk, LogEntryFormat::dataEnd());
}

void TrafficLog::appendLog(const QByteArray &text)
{
    hand(text.size(), [this, text] { m_backlog.append(text); });
}

void TrafficLog::flushLogFile()
{
    hand(0, [this] { writeThrough({}); });
    catchUp();
}

void TrafficLog::writeHeld()
{
    catchUp();
    if (m_backlog.holdsText())
        flushLogFile();
}

void TrafficLog::writeThrough(std::span<const QByteArrayView> parts, std::size_t groupSize)
{
    found(m_backlog.writeThrough(parts, groupSize));
}

void TrafficLog::found(const LogFile::Outcome &outcome)
{
    // Only a change of streak is told, so the writer thread tells it too.
    const bool failed = !outcome.failure.isEmpty();
    const bool streakChanged = failed != m_writeFailing;
    m_writeFailing = failed;
    Finding finding{outcome, m_backlog.file().path(), m_backlog.file().requestedPath()};
    if (!m_stage || !m_stage->onStageThread()) {
        report(finding);
        return;
    }
    if (!outcome.begunAnew && !outcome.opened && !streakChanged)
        return;
    bool first = false;
    {
        const std::lock_guard lock(m_findingsMutex);
        first = m_findings.empty();
        m_findings.push_back(std::move(finding));
    }
    // One queued call tells every finding made until it runs.
    if (first)
        QMetaObject::invokeMethod(this, &TrafficLog::tellFindings, Qt::QueuedConnection);
}

void TrafficLog::tellFindings()
{
    std::vector<Finding> findings;
    {
        const std::lock_guard lock(m_findingsMutex);
        findings.swap(m_findings);
    }
    for (const Finding &finding : findings)
        report(finding);
}

void TrafficLog::report(const Finding &finding)
{
    const LogFile::Outcome &outcome = finding.outcome;
    const QString &path = finding.path;
    if (outcome.begunAnew) {
        qWarning("Traffic log: \"%s\" was removed or changed from outside; it was begun anew",
                 qUtf8Printable(path));
        Q_EMIT fileRecreated(path);
    }
    if (outcome.opened) {
        m_watch->watchFileOf(path);
        if (path != m_toldPath) {
            m_toldPath = path;
            const QString &requested = finding.requestedPath;
            if (path != requested)
                qInfo("Traffic log: \"%s\" is held by another run; this one writes \"%s\"",
                      qUtf8Printable(requested), qUtf8Printable(path));
            Q_EMIT writingTo(path, path != requested ? requested : QString());
        }
    }
    if (!outcome.failure.isEmpty()) {
        if (m_failing)
            return;
        m_failing = true;
        qWarning("Traffic log: cannot write \"%s\": %s; keeping the text in memory until it can",
                 qUtf8Printable(path), qUtf8Printable(outcome.failure));
        // A log that is beside the program only because the state directory was
        // refused fails for that reason too: say both.
        Q_EMIT writeFailed(path, m_locationProblem.isEmpty()
                                     ? outcome.failure
                                     : QStringLiteral("%1, and the state directory cannot be used: %2")
                                           .arg(outcome.failure, m_locationProblem));
    } else if (m_failing) {
        m_failing = false;
        qInfo("Traffic log: \"%s\" is written again", qUtf8Printable(path));
        Q_EMIT writeRecovered(path);
    }
}

// Noticed from the event loop, between moments: the file is checked now, so
// that a removed log is there again at once, empty, and the user is told.
// Before the run's first write there is nothing to check.
void TrafficLog::onDirectoryChanged()
{
    hand(0, [this] { checkHere(); });
}

void TrafficLog::checkHere()
{
    LogFile &file = m_backlog.file();
    if (!file.hasBegun())
        return;
    file.checkSoon();
    if (m_writeFailing)
        writeThrough({});
    else
        found(file.append({}));
}
