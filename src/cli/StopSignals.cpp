/*
 * Carries stop signals out of the handler and into Qt's event loop through a pipe held in
 * process-wide variables, since a handler receives no object. The constructor opens the pipe
 * before it installs the handlers, and the destructor goes the other way round.
 */
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStopSignal(int signalNumber)
{
    // The handler may interrupt code that is about to look at errno, so write() must not change
    // it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // Non-blocking, so a full pipe cannot hang the handler. On failure m_notifier stays null and
    // isValid() returns false.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    for (int s : Handled)
        ::sigaction(s, &sa, nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::onReadable);
}

StopSignals::~StopSignals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers go first, so that no later signal writes to a closed descriptor.
    for (int s : Handled)
        ::sigaction(s, &dfl, nullptr);
    m_notifier.reset();
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void StopSignals::onReadable()
{
    unsigned char byte = 0;
    if (::read(g_pipe[0], &byte, 1) == 1)
        Q_EMIT stopRequested(byte);
}
