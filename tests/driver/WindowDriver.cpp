/*
 * Finds the program's main window by polling from the event loop, then hands control to the
 * subclass's drive(), whose steps go back through setField() and press(). A step that finds no
 * usable widget ends in fail(), and fail() and finish() share m_finished, so later outcomes are
 * dropped.
 */
#include "WindowDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

constexpr int WindowRetry = 50;

} // namespace

WindowDriver::WindowDriver(QObject *parent) : QObject(parent)
{
    // The plugin is made with the application, the window after it: look for
    // it once the event loop runs.
    QTimer::singleShot(0, this, &WindowDriver::lookForWindow);
}

void WindowDriver::tell(const QByteArray &line)
{
    std::fprintf(stderr, "driver: %s\n", line.constData());
    std::fflush(stderr);
}

void WindowDriver::lookForWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("frmMain") && w->isVisible())
            m_window = w;
    }
    if (m_window)
        return drive(m_window);
    // Each look that finds nothing counts one try: 100 tries make 5000, which is not above
    // WindowWait, so the 101st fails, about 5 seconds after the first.
    if (++m_tries * WindowRetry > WindowWait)
        return fail(QStringLiteral("the window frmMain is not shown"));
    QTimer::singleShot(WindowRetry, this, &WindowDriver::lookForWindow);
}

bool WindowDriver::setField(const char *name, const QString &text)
{
    auto *edit = m_window ? m_window->findChild<QLineEdit *>(QLatin1String(name)) : nullptr;
    if (!edit) {
        fail(QStringLiteral("no field ") + QLatin1String(name));
        return false;
    }
    edit->setText(text);
    return true;
}

bool WindowDriver::press(const char *name)
{
    auto *button = m_window ? m_window->findChild<QAbstractButton *>(QLatin1String(name)) : nullptr;
    // click() does nothing on a disabled button, so that case has to fail here or the scenario
    // would wait for an effect that never comes.
    if (!button || !button->isEnabled()) {
        fail(QStringLiteral("no enabled button ") + QLatin1String(name));
        return false;
    }
    button->click();
    return true;
}

void WindowDriver::fail(const QString &why)
{
    if (m_finished)
        return;
    tell(why.toLocal8Bit());
    finish(3);
}

void WindowDriver::finish(int status)
{
    if (m_finished)
        return;
    m_finished = true;
    // exit() only asks the event loop to end and then returns, so the caller's code runs on after
    // it.
    QCoreApplication::exit(status);
}
