#pragma once

#include <QAccessibleWidget>

// The main window as assistive technology sees it: a frame, as a QMainWindow
// or a dialog is reported, rather than the filler ("client") that a plain
// QWidget top-level is, which a screen reader skips when it says where the
// focus has gone.
class AccessibleFrame : public QAccessibleWidget {
public:
    explicit AccessibleFrame(QWidget *window);

    // Registers the factory that gives FrmMain this interface; once per process.
    static void install();
};
