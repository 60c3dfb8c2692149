// libFuzzer entry points: every input is a sequence of socket events, button
// calls and log faults played against a fresh TunnelSession (see FuzzScenario.h),
// or, when it begins with '%', closing connections against the closing
// budget (see FuzzClosingBudget.h).

#include "FuzzClosingBudget.h"
#include "FuzzJournal.h"
#include "FuzzScenario.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QString logDirectory;
bool verbose = false;

// The traffic log warns on every failed write; thousands of runs a second
// would drown the fuzzer's own output. FUZZ_VERBOSE=1 shows them, and every
// step of the session and its sockets as well.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (verbose || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Qt gets an argument list of its own: libFuzzer's flags are not Qt's.
    static int argc = 1;
    static char name[] = "fuzz_tunnelsession";
    static char *argv[] = {name, nullptr};
    qputenv("QT_NO_GLIB", "1");
    static QCoreApplication app(argc, argv);
    verbose = qEnvironmentVariableIntValue("FUZZ_VERBOSE") != 0;
    qInstallMessageHandler(messageHandler);
    FuzzJournal::setEcho(verbose);

    static QTemporaryDir dir(QDir(QDir::tempPath()).filePath(QStringLiteral("fuzz_tunnelsession-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a directory for the traffic logs: %s\n", qPrintable(dir.errorString()));
        return 1;
    }
    logDirectory = dir.path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 0 && data[0] == '%') {
        FuzzClosingBudget budget(data + 1, size - 1);
        budget.run();
        return 0;
    }
    FuzzScenario scenario(logDirectory, data, size);
    scenario.run();
    return 0;
}
