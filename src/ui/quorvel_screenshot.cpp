// Renders the main window off screen and saves it as a PNG, for the README:
//   quorvel_screenshot [output.png]      (default: docs/screenshot.png)
// Only the client area is drawn; the title bar belongs to the window manager.
#include "FrmMain.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshot.png");

    FrmMain window;
    window.show();
    window.activateWindow();

    int status = 1;
    // Grab once the window has been laid out, shown and given the focus.
    QTimer::singleShot(100, &window, [&] {
        if (window.grab().save(output, "PNG")) {
            std::printf("%s\n", qPrintable(output));
            status = 0;
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        }
        app.quit();
    });
    app.exec();
    return status;
}
