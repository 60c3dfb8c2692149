#include "FrmMain.h"

#include <QApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Ties the window to its desktop entry (icon and name in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvel.Quorvel"));
    int status = 0;
    {
        FrmMain window;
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
