#include "TrafficLog.h"

#include "LogLocation.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QStringList>

#include <array>

#include <csignal>

namespace {

constexpr QByteArrayView ClientPrefix("CLIENT> ");
constexpr QByteArrayView ServerPrefix("SERVER> ");
constexpr QByteArrayView StartedLabel("**** DEBUG STARTED ");
constexpr QByteArrayView StoppedLabel("**** DEBUG STOPPED ");
constexpr QByteArrayView StampEnd(" ****\r\n");
constexpr QByteArrayView LineEnd("\r\n");

// Stands in the file where text was dropped because it could not be written
// and memory for it had run out.
QByteArray gapMarker(qint64 missingBytes)
{
    return "**** DEBUG GAP: " + QByteArray::number(missingBytes) + " BYTES MISSING ****\r\n";
}

// The locale's time of day with seconds, as in "10:15:00 PM", and like the
// short form without a time zone. The long form carries seconds in every locale
// Qt knows, but also the zone ("h:mm:ss AP t", "H:mm:ss (t)", "t HH:mm:ss"):
// the zone is cut out with the brackets and blanks that set it apart. Should a
// locale's long form have no seconds, its short form gets them after the minutes.
QString timeOfDayFormat(const QLocale &locale)
{
    // Text in quotes is literal: format letters are only in the first, third,
    // ... pieces of a split at the quote marks.
    static const QRegularExpression zone(QStringLiteral("\\s*[(\\[]?t+[)\\]]?\\s*"));
    QStringList pieces = locale.timeFormat(QLocale::LongFormat).split(QLatin1Char('\''));
    bool hasSeconds = false;
    for (qsizetype i = 0; i < pieces.size(); i += 2) {
        pieces[i].replace(zone, QStringLiteral(" "));
        hasSeconds = hasSeconds || pieces[i].contains(QLatin1Char('s'));
    }
    QString format = pieces.join(QLatin1Char('\'')).trimmed();
    if (hasSeconds)
        return format;

    format = locale.timeFormat(QLocale::ShortFormat);
    const qsizetype minutes = format.indexOf(QLatin1String("mm"));
    if (minutes <= 0)
        return format;
    // The separator between hours and minutes goes before the seconds too.
    const QChar separator = format.at(minutes - 1).isLetter() ? QLatin1Char(':') : format.at(minutes - 1);
    return format.insert(minutes + 2, QString(separator) + QLatin1String("ss"));
}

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
    m_nowhere = location.place() == LogLocation::Place::Nowhere;
    if (!m_locationProblem.isEmpty())
        qWarning("Traffic log: the program's directory is not used for it and %s",
                 qUtf8Printable(m_locationProblem));
}

TrafficLog::TrafficLog(const QString &filePath, QObject *parent)
    : QObject(parent), m_file(filePath), m_clock(&QDateTime::currentDateTime), m_locale(QLocale::system()),
      m_timeFormat(timeOfDayFormat(m_locale))
{
    ignoreFileSizeSignal();
    m_watch = new QFileSystemWatcher(this);
    m_kick.setSingleShot(true);
    m_kick.setTimerType(Qt::PreciseTimer);
    m_kick.setInterval(KickDelay);
    connect(&m_kick, &QTimer::timeout, this, [this] {
        if (m_stage)
            m_stage->kick();
    });
    connect(m_watch, &QFileSystemWatcher::directoryChanged, this, &TrafficLog::onDirectoryChanged);
}

void TrafficLog::setFilePath(const QString &path)
{
    catchUp();
    const std::chrono::milliseconds interval = m_file.checkInterval();
    m_file = LogFile(path);
    m_file.setCheckInterval(interval);
    m_nowhere = false;
    m_locationProblem.clear();
    watchOnly(QString());
    m_toldPath.clear();
}

void TrafficLog::watchOnly(const QString &directory)
{
    // removePaths() warns of an empty list, so only what is watched is removed.
    if (const QStringList watched = m_watch->directories(); !watched.isEmpty())
        m_watch->removePaths(watched);
    if (!directory.isEmpty())
        m_watch->addPath(directory);
}

void TrafficLog::setCheckInterval(std::chrono::milliseconds interval)
{
    finishWrites();
    m_file.setCheckInterval(interval);
}

void TrafficLog::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&QDateTime::currentDateTime);
}

void TrafficLog::setLocale(const QLocale &locale)
{
    m_locale = locale;
    m_timeFormat = timeOfDayFormat(locale);
}

void TrafficLog::setWaitingLimit(qint64 bytes)
{
    finishWrites();
    m_waitingLimit = qMax<qint64>(0, bytes);
}

void TrafficLog::setWriterThread(bool on)
{
    if (on == hasWriterThread())
        return;
    catchUp();
    m_kick.stop();
    // Three parts an entry, after what waits and a gap marker.
    constexpr int Batch = (LogFile::MaxParts - 2) / 3;
    m_stage = on ? std::make_unique<LogStage>([this](std::span<const LogStage::Entry> entries) { writeEntries(entries); },
                                              Batch)
                 : nullptr;
}

void TrafficLog::hand(qint64 bytes, std::function<void()> step)
{
    if (m_stage)
        m_stage->push(bytes, std::move(step));
    else
        step();
}

void TrafficLog::handEntry(QByteArrayView prefix, const QByteArray &data, QByteArrayView suffix)
{
    if (!m_stage) {
        const QByteArrayView parts[] = {prefix, data, suffix};
        writeThrough(parts);
        return;
    }
    if (m_stage->push(LogStage::Entry{prefix, data, suffix}) && !m_kick.isActive())
        m_kick.start();
}

void TrafficLog::writeEntries(std::span<const LogStage::Entry> entries)
{
    std::array<QByteArrayView, LogFile::MaxParts> parts{};
    std::size_t count = 0;
    for (const LogStage::Entry &entry : entries) {
        parts[count++] = entry.prefix;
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

void TrafficLog::clientAccepted(const QString &remoteHost, const QString &remoteHostIP, qint32 requestId)
{
    appendLog("Connection request from " + remoteHost.toUtf8() + " [" + remoteHostIP.toUtf8()
              + "] <> ID: " + QByteArray::number(requestId) + "\r\n");
}

void TrafficLog::tunnelStarted()
{
    handEntry({}, stampEntry(StartedLabel), {});
}

// The chunk moments are appendLog followed by flushLogFile, done as one gathered
// write: every relayed chunk is a moment, so the chunk goes to the file from the
// session's buffer and is copied into memory only if the write fails.
// The writer thread gets the chunk itself: its bytes are shared, not copied.
void TrafficLog::clientData(const QByteArray &chunk)
{
    handEntry(ClientPrefix, chunk, LineEnd);
}

void TrafficLog::serverData(const QByteArray &chunk)
{
    handEntry(ServerPrefix, chunk, LineEnd);
}

void TrafficLog::tunnelStopped()
{
    handEntry({}, stampEntry(StoppedLabel), {});
}

void TrafficLog::appendLog(const QByteArray &text)
{
    hand(text.size(), [this, text] { appendHere(text); });
}

void TrafficLog::appendHere(const QByteArray &text)
{
    if (fits(text.size()))
        m_waiting.append(text);
    else
        m_missingBytes += text.size();
}

void TrafficLog::flushLogFile()
{
    hand(0, [this] { writeThrough({}); });
    catchUp();
}

void TrafficLog::writeHeld()
{
    catchUp();
    if (!m_waiting.isEmpty() || m_missingBytes > 0)
        flushLogFile();
}

void TrafficLog::writeThrough(std::span<const QByteArrayView> entry, std::size_t groupSize)
{
    Q_ASSERT(entry.size() + 2 <= std::size_t(LogFile::MaxParts));

    const QByteArray marker = m_missingBytes > 0 ? gapMarker(m_missingBytes) : QByteArray();
    std::array<QByteArrayView, LogFile::MaxParts> parts{};
    std::size_t count = 0;
    parts[count++] = m_waiting;
    parts[count++] = marker;
    for (const QByteArrayView part : entry)
        parts[count++] = part;

    LogFile::Outcome outcome;
    if (m_nowhere)
        outcome.failure = QStringLiteral("it has no place to be written");
    else
        outcome = m_file.append(std::span(parts.data(), count));
    m_bytesWritten += outcome.written;

    // Put back, in log order, what did not reach the file. Text whose beginning
    // the file already holds is kept in full whatever the limit, because the file
    // must go on exactly where it stopped.
    qint64 done = outcome.written;
    const qint64 fromWaiting = qMin(done, qint64(m_waiting.size()));
    done -= fromWaiting;
    if (fromWaiting == m_waiting.size())
        m_waiting.clear();
    else if (fromWaiting > 0)
        m_waiting.remove(0, fromWaiting);

    if (!marker.isEmpty() && done > 0) {
        const qint64 fromMarker = qMin(done, qint64(marker.size()));
        done -= fromMarker;
        m_waiting.append(QByteArrayView(marker).sliced(fromMarker));
        m_missingBytes = 0;
    }

    // Entry by entry (the whole span is one without a group size): the rest of
    // one that the file began is kept whole, one not begun is kept or dropped.
    const std::size_t group = groupSize == 0 ? entry.size() : groupSize;
    for (std::size_t first = 0; first < entry.size(); first += group) {
        const std::span<const QByteArrayView> one = entry.subspan(first, qMin(group, entry.size() - first));
        if (done == 0) {
            keep(one);
            continue;
        }
        for (const QByteArrayView part : one) {
            const qint64 fromPart = qMin(done, part.size());
            done -= fromPart;
            if (fromPart < part.size())
                m_waiting.append(part.sliced(fromPart));
        }
    }

    found(outcome);
}

void TrafficLog::found(const LogFile::Outcome &outcome)
{
    // Only a change of streak is told, so the writer thread tells it too.
    const bool failed = !outcome.failure.isEmpty();
    const bool streakChanged = failed != m_writeFailing;
    m_writeFailing = failed;
    Finding finding{outcome, m_file.path(), m_file.requestedPath()};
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

void TrafficLog::keep(std::span<const QByteArrayView> parts)
{
    qint64 total = 0;
    for (const QByteArrayView part : parts)
        total += part.size();
    if (!fits(total)) {
        m_missingBytes += total;
        return;
    }
    for (const QByteArrayView part : parts)
        m_waiting.append(part);
}

bool TrafficLog::fits(qint64 bytes) const
{
    // Once text was dropped, later text is dropped too until the gap marker is
    // in the file, so the marker stands exactly where the text is missing.
    return m_missingBytes == 0 && m_waiting.size() + bytes <= m_waitingLimit;
}

QByteArray TrafficLog::stampEntry(QByteArrayView label) const
{
    // One reading of the clock for both, so a moment at midnight cannot pair
    // one day's date with the next day's time.
    const QDateTime now = m_clock();
    QByteArray entry = label.toByteArray();
    entry += m_locale.toString(now.date(), QLocale::ShortFormat).toUtf8();
    entry += '/';
    entry += m_locale.toString(now.time(), m_timeFormat).toUtf8();
    entry += StampEnd;
    return entry;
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
        // Removals and renames in the directory are seen at once; a failing
        // watch (no inotify, its limit reached) leaves the periodic check.
        const QString directory = QFileInfo(path).absolutePath();
        if (!m_watch->directories().contains(directory))
            watchOnly(directory);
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
    if (!m_file.hasBegun())
        return;
    m_file.checkSoon();
    if (m_writeFailing)
        writeThrough({});
    else
        found(m_file.append({}));
}
