// quorvel-relay: the Quorvel tunnel without the window, for terminals, scripts
// and ssh's ProxyCommand. Exit status 0 (done), 1 (proxy or tunnel failure),
// 2 (bad command line).
#include "ListenRelay.h"
#include "RelayCommandLine.h"
#include "StdioTunnel.h"
#include "StopSignals.h"
#include "TimeLimits.h"
#include "TrafficLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextStream>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr int UsageExit = 2;

void tell(const QString &message)
{
    QTextStream(stderr) << "quorvel-relay: " << message << '\n';
}

// Reports the log's trouble on stderr, once per streak as the log raises it.
void reportLogTrouble(TrafficLog &log)
{
    QObject::connect(&log, &TrafficLog::writeFailed, &log, [](const QString &path, const QString &reason) {
        tell(QStringLiteral("cannot write the log %1: %2 (kept in memory meanwhile)").arg(path, reason));
    });
    QObject::connect(&log, &TrafficLog::writeRecovered, &log,
                     [](const QString &path) { tell(QStringLiteral("the log %1 is written again").arg(path)); });
    QObject::connect(&log, &TrafficLog::fileRecreated, &log, [](const QString &path) {
        tell(QStringLiteral("the log %1 was changed by someone else and is begun anew").arg(path));
    });
}

// A standard descriptor that was closed by whoever started us would be taken
// by the next socket, and the tunnel's bytes or messages would go there: the
// closed ones are opened on /dev/null first.
void guardStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0)
            ::_exit(1);
    }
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
    guardStandardDescriptors();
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
        tell(commandLine.error());
        QTextStream(stderr) << RelayCommandLine::usageLine() << '\n'
                            << "Try 'quorvel-relay --help' for more information.\n";
        return UsageExit;
    case RelayCommandLine::Outcome::Run:
        break;
    }
    if (!stop.isValid()) {
        tell(QStringLiteral("cannot set up signal handling"));
        return 1;
    }
    const RelayOptions &options = commandLine.options();
    std::unique_ptr<TrafficLog> log;
    if (!options.logFile.isEmpty()) {
        log = std::make_unique<TrafficLog>(options.logFile);
        reportLogTrouble(*log);
    }
    // Every time limit of the run, in one place.
    TimeLimits limits;
    limits.connectTimeout = options.connectTimeoutMs;
    int exitCode = 1;
    if (options.mode == RelayOptions::Mode::Stdio) {
        StdioTunnel tunnel(options, limits, log.get(), STDIN_FILENO, STDOUT_FILENO);
        exitCode = runRelay(app, tunnel, stop);
    } else {
        ListenRelay relay(options, limits, log.get());
        QObject::connect(&relay, &ListenRelay::proxyFailed, &relay, &tell);
        exitCode = runRelay(app, relay, stop);
    }
    // Every log moment has returned, so the file is complete. Leave without
    // the destructors of Qt's globals: they would wait for a host look-up
    // still under way in Qt's look-up thread.
    std::fflush(nullptr);
    ::_exit(exitCode);
}
