#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

// A user inside the real program, for the tests that run it whole (the
// package test, the test of closing the window): loaded into it as a Qt
// plugin (WindowDriverPlugin), it waits for the window frmMain to be shown and
// then plays one scenario on it through the window's own fields and buttons,
// found by their object names. Each step it tells on stderr as a
// "driver: ..." line that the test reads; the first outcome ends the program
// with its status (0 done, 3 failed or skipped, with the reason).
class WindowDriver : public QObject {
    Q_OBJECT
public:
    // How long the window may take to be shown.
    static constexpr int WindowWait = 5000;

    static void tell(const QByteArray &line);

protected:
    explicit WindowDriver(QObject *parent = nullptr);

    // Called once, when the window is shown.
    virtual void drive(QWidget *window) = 0;

    QWidget *window() const { return m_window; }
    // Types into the field of that name; false (and the driver fails) without one.
    bool setField(const char *name, const QString &text);
    // Clicks the enabled button of that name; false (and the driver fails) without one.
    bool press(const char *name);
    // Tells why and ends the program with status 3.
    void fail(const QString &why);
    // Ends the program's event loop with the status; the first outcome stands.
    void finish(int status);
    bool isFinished() const { return m_finished; }

private:
    void lookForWindow();

    QPointer<QWidget> m_window;
    int m_tries = 0;
    bool m_finished = false;
};
