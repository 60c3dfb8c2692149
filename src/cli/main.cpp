// quorvel-relay: the Quorvel tunnel without the window, for terminals, scripts
// and ssh's ProxyCommand. Exit status 0 (done), 1 (proxy or tunnel failure),
// 2 (bad command line).
#include "ArgumentText.h"
#include "ClosingBudget.h"
#include "DumpGuard.h"
#include "ListenRelay.h"
#include "MemoryBudget.h"
#include "RelayCommandLine.h"
#include "StdioTunnel.h"
#include "StopSignals.h"
#include "TimeLimits.h"
#include "TrafficLog.h"
#include "VerboseReport.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextStream>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int UsageExit = 2;

void tell(const QString &message)
{
    QTextStream(stderr) << "quorvel-relay: " << message << '\n';
}

// Reports the log's trouble on stderr, once per streak as the log raises it;
// the path is the argument of --log, shown escaped.
void reportLogTrouble(TrafficLog &log)
{
    QObject::connect(&log, &TrafficLog::writeFailed, &log, [](const QString &path, const QString &reason) {
        tell(QStringLiteral("cannot write the log %1: %2 (kept in memory meanwhile)")
                 .arg(ArgumentText::escaped(path), reason));
    });
    QObject::connect(&log, &TrafficLog::writeRecovered, &log, [](const QString &path) {
        tell(QStringLiteral("the log %1 is written again").arg(ArgumentText::escaped(path)));
    });
    QObject::connect(&log, &TrafficLog::fileRecreated, &log, [](const QString &path) {
        tell(QStringLiteral("the log %1 was changed by someone else and is begun anew").arg(ArgumentText::escaped(path)));
    });
}

// Qt's and the core's own messages (the log's warnings name the --log path)
// reach the terminal escaped too, in Qt's format.
void printEscaped(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QTextStream(stderr) << ArgumentText::escaped(qFormatLogMessage(type, context, message)) << '\n';
}

// Which of the standard descriptors were closed by whoever started us.
struct ClosedDescriptors {
    bool input = false;
    bool output = false;
};

// A standard descriptor that was closed by whoever started us would be taken
// by the next socket, and the tunnel's bytes or messages would go there: the
// closed ones are opened on /dev/null first.
ClosedDescriptors guardStandardDescriptors()
{
    bool closed[3] = {};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed[fd] = ::fcntl(fd, F_GETFD) < 0;
        if (closed[fd] && ::open("/dev/null", O_RDWR) < 0)
            ::_exit(1);
    }
    return {closed[STDIN_FILENO], closed[STDOUT_FILENO]};
}

int usageError(const QString &message)
{
    tell(message);
    QTextStream(stderr) << RelayCommandLine::usageLine() << '\n'
                        << "Try 'quorvel-relay --help' for more information.\n";
    return UsageExit;
}

// With --stdio the standard input and output are the tunnel: a closed one
// would relay into /dev/null (or from it) and end "successfully", so the
// command refuses to begin. A closed standard error only loses messages.
QString stdioProblem(const ClosedDescriptors &closed)
{
    if (closed.input || closed.output)
        return QStringLiteral("--stdio needs an open standard input and output, but standard %1 closed")
            .arg(closed.input && closed.output ? QStringLiteral("input and output are")
                 : closed.input                ? QStringLiteral("input is")
                                               : QStringLiteral("output is"));
    return {};
}

// With -v: the lines of each client's tunnel that relay carries; none without.
template <typename Relay>
std::unique_ptr<VerboseReport> reportIfVerbose(const RelayOptions &options, Relay &relay, const QString &clientName)
{
    if (!options.verbose)
        return nullptr;
    auto report = std::make_unique<VerboseReport>(options.destination.text(), options.proxyLabel(), clientName, &tell);
    relay.reportTo(*report);
    return report;
}

// --max-clients tunnels need two descriptors each: the soft limit is raised
// towards the hard one as far as they need (the option was checked against
// the hard limit).
void allowDescriptorsFor(int maxClients)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t needed = rlim_t(maxClients) * 2 + RelayCommandLine::ReservedDescriptors;
    if (limit.rlim_cur >= needed)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs the relay of the options until it finishes or a stop signal comes.
template <typename Relay>
int runRelay(QCoreApplication &app, Relay &relay, StopSignals &stop)
{
    int exitCode = 1;
    QObject::connect(&relay, &Relay::finished, &app, [&app, &exitCode](int code, const QString &message) {
        if (!message.isEmpty())
            tell(message);
        exitCode = code;
        app.quit();
    });
    QObject::connect(&stop, &StopSignals::stopRequested, &relay, &Relay::stop);
    // Started from the loop, so that a failure at once still ends it.
    QMetaObject::invokeMethod(&relay, &Relay::start, Qt::QueuedConnection);
    app.exec();
    return exitCode;
}

} // namespace

int main(int argc, char *argv[])
{
    const ClosedDescriptors closedAtStart = guardStandardDescriptors();
    qInstallMessageHandler(&printEscaped);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-relay"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    StopSignals stop;

    RelayCommandLine commandLine;
    switch (commandLine.parse(QCoreApplication::arguments())) {
    case RelayCommandLine::Outcome::Help:
        QTextStream(stdout) << commandLine.helpText();
        return 0;
    case RelayCommandLine::Outcome::Version:
        QTextStream(stdout) << "quorvel-relay " << QCoreApplication::applicationVersion() << '\n';
        return 0;
    case RelayCommandLine::Outcome::UsageError:
        return usageError(commandLine.error());
    case RelayCommandLine::Outcome::Run:
        break;
    }
    if (commandLine.options().mode == RelayOptions::Mode::Stdio) {
        if (const QString problem = stdioProblem(closedAtStart); !problem.isEmpty())
            return usageError(problem);
    }
    if (!stop.isValid()) {
        tell(QStringLiteral("cannot set up signal handling"));
        return 1;
    }
    const RelayOptions &options = commandLine.options();
    // From here on the process holds a password: no core file, no debugger.
    if (options.proxyAuth.hasPassword())
        DumpGuard::forbidDumps();
    // Every time limit of the run, in one place.
    TimeLimits limits;
    limits.connectTimeout = options.connectTimeoutMs;
    std::unique_ptr<TrafficLog> log;
    if (!options.logFile.isEmpty()) {
        log = std::make_unique<TrafficLog>(options.logFile);
        log->setTimeLimits(limits);
        // The relay's thread reads and sends; the log's writes are a thread's
        // of its own.
        log->setWriterThread(true);
        reportLogTrouble(*log);
    }
    // The one budget of what the run's closing connections hold.
    ClosingBudget closing(limits);
    int exitCode = 1;
    if (options.mode == RelayOptions::Mode::Stdio) {
        StdioTunnel tunnel(options, limits, closing, log.get(), STDIN_FILENO, STDOUT_FILENO);
        commandLine.forgetCredentials();
        const auto report = reportIfVerbose(options, tunnel, QStringLiteral("standard output"));
        exitCode = runRelay(app, tunnel, stop);
    } else if (!options.keepListening) {
        ListenRelay relay(options, limits, closing, log.get());
        commandLine.forgetCredentials();
        QObject::connect(&relay, &ListenRelay::proxyFailed, &relay, &tell);
        QObject::connect(&relay, &ListenRelay::clientRefused, &relay, &tell);
        const auto report = reportIfVerbose(options, relay, QStringLiteral("the client"));
        exitCode = runRelay(app, relay, stop);
    } else {
        allowDescriptorsFor(options.maxClients);
        // One budget for the queues of every open tunnel, as one for the
        // closing connections.
        MemoryBudget budget;
        // Each tunnel's entries carry its number (see the manual's TRAFFIC
        // LOG); every sink goes before the log does.
        ClientTunnels::MakeLog makeLog;
        if (log)
            makeLog = [&log](qint32 number) { return log->tunnelLog(number); };
        ListenRelay relay(options, limits, closing, makeLog, &budget);
        commandLine.forgetCredentials();
        QObject::connect(&relay, &ListenRelay::proxyFailed, &relay, &tell);
        QObject::connect(&relay, &ListenRelay::clientRefused, &relay, &tell);
        if (options.verbose) {
            // Each tunnel's lines begin with its number, as its log entries do.
            relay.reportEachTo([&options](qint32 number) {
                return std::make_unique<VerboseReport>(
                    options.destination.text(), options.proxyLabel(), QStringLiteral("the client"),
                    [number](const QString &line) { tell(ListenRelay::numbered(number, line)); });
            });
        }
        exitCode = runRelay(app, relay, stop);
    }
    // The relay is gone and every log moment has returned; what the log still
    // holds (the entries of clients whose tunnel never came up) goes to the
    // file now, so that it is complete, and closing it gives back the blocks
    // reserved ahead and what an earlier run's tail still had. Leave without
    // the destructors of Qt's globals: they would wait for a host look-up
    // still under way in Qt's look-up thread.
    if (log)
        log->writeHeld();
    log.reset();
    std::fflush(nullptr);
    ::_exit(exitCode);
}
