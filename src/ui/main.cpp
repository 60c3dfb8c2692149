#include "ClosingBudget.h"
#include "FrmMain.h"
#include "TimeLimits.h"
#include "TrafficLog.h"

#include <QApplication>
#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char Usage[] =
    "Usage: quorvel [Qt options]\n"
    "Tunnels a local TCP port through an HTTP proxy: a window takes the proxy's\n"
    "host and port, the destination's host and port and a local port, and a\n"
    "client of that port on 127.0.0.1 is relayed through one CONNECT tunnel.\n"
    "Every relayed chunk is recorded in the traffic log debug.log.\n"
    "\n"
    "  -h, --help     Show this help and exit.\n"
    "      --version  Show the version and exit.\n"
    "\n"
    "Other options are Qt's (for example -platform offscreen). The window needs a\n"
    "display: X11 (DISPLAY) or Wayland (WAYLAND_DISPLAY). The same tunnel without\n"
    "a window: quorvel-relay(1).\n";

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Whether Qt has a platform to start: a display named in the environment, or
// a platform chosen by QT_QPA_PLATFORM or -platform (offscreen, as the tests use).
bool hasPlatform(int argc, char *argv[])
{
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

// libdbus starts a session bus of its own (dbus-launch --autolaunch, tied to
// the X display and outliving the program) when none is named. Qt's
// accessibility bridge asks for one on X11, so name the one a desktop session
// has, in the user's runtime directory; where there is none, Qt goes without.
void neverAutolaunchASessionBus()
{
    if (isSet("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const QByteArray runtime = isSet("XDG_RUNTIME_DIR") ? QByteArray(std::getenv("XDG_RUNTIME_DIR"))
                                                          : "/run/user/" + QByteArray::number(::getuid());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/bus").constData(), 1);
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered before Qt's platform starts, so that they need no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quorvel %s\n", QUORVEL_VERSION);
            return 0;
        }
    }
    if (!hasPlatform(argc, argv)) {
        std::fputs("quorvel: the window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
                   "run it in a desktop session or over ssh -X, or from a clone with `make run`, "
                   "which starts a virtual one (Xvfb)\n",
                   stderr);
        return 1;
    }
    neverAutolaunchASessionBus();

    QApplication app(argc, argv);
    // Ties the window to its desktop entry (icon and name in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvel.Quorvel"));
    int status = 0;
    {
        // Every time limit of the window's relay, in one place, and the one
        // budget of what its closing connections hold.
        const TimeLimits limits;
        ClosingBudget closing(limits);
        FrmMain::Parts parts;
        parts.limits = limits;
        parts.closingBudget = &closing;
        FrmMain window(std::move(parts));
        window.show();
        status = app.exec();
    }
    // The window and everything it owns are gone: the sockets closed, the
    // traffic log complete (the window writes what it held). Leave now: the
    // application's own end joins Qt's host look-up thread, which waits for a
    // name server that may never answer, and closing must end the program at once.
    std::fflush(nullptr);
    ::_exit(status);
}
