// Runs the relay headless for the benchmark kit: listens on $LISTEN_PORT and
// tunnels through $PROXY_HOST:$PROXY_PORT to $DEST_HOST:$DEST_PORT, serving
// one client after another until it is stopped. The traffic log is on, as in
// the program: "debug.log" beside this executable, or $LOG_FILE if set.
// QUORVEL_BENCH_LOG=0 turns it off to measure the relay alone.
#include "TrafficLog.h"
#include "TunnelSession.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

int g_stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &c, 1);
}

class EnvSettings final : public TunnelSettings {
public:
    QString txtProxy() const override { return env("PROXY_HOST", "127.0.0.1"); }
    QString txtProxyPort() const override { return env("PROXY_PORT", "8080"); }
    QString txtDest() const override { return env("DEST_HOST", "127.0.0.1"); }
    QString txtDestPort() const override { return env("DEST_PORT", "80"); }
    QString txtListen() const override { return env("LISTEN_PORT", "1080"); }

private:
    static QString env(const char *name, const char *fallback)
    {
        const QByteArray v = qgetenv(name);
        return QString::fromLatin1(v.isEmpty() ? QByteArray(fallback) : v);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // SIGTERM ends the run through the event loop, so the log's figures can be told.
    if (::pipe(g_stopPipe) != 0)
        return 1;
    std::signal(SIGTERM, onStopSignal);
    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    EnvSettings settings;
    TrafficLog log;
    if (!qEnvironmentVariableIsEmpty("LOG_FILE"))
        log.setFilePath(qEnvironmentVariable("LOG_FILE"));
    const bool logOn = qEnvironmentVariable("QUORVEL_BENCH_LOG", QStringLiteral("1")) != QLatin1String("0");
    TunnelSession session(settings, logOn ? &log : nullptr);
    QObject::connect(&session, &TunnelSession::listeningFailed, &app,
                     [](const QString &port, const QString &reason) {
                         QTextStream(stderr) << "cannot listen on " << port << ": " << reason << '\n';
                         std::exit(1);
                     });
    session.startListening(settings.txtListen());
    const int rc = app.exec();
    if (logOn)
        QTextStream(stderr) << "log: " << log.bytesWritten() << " bytes written, file " << log.filePath()
                            << " holds " << QFileInfo(log.filePath()).size() << " bytes\n";
    return rc;
}
