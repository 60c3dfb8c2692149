#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <array>

class QWidget;

// The window's messages, at most one open window per kind. None is modal, so
// the event loop and the relay go on while one is open. A message of a kind
// whose window is still open updates that window, counts the repeat in it and
// raises it and gives it the focus, as a new window has, rather than opening
// another: a log file removed from outside 400
// times, or Connect pressed 400 times with a port that cannot be listened on,
// leaves one window saying "(400 times)", not 400 windows and their memory.
// The count is of the text shown: a different message of the same kind
// replaces it and counts afresh. Once the user has closed a window, the next
// message of its kind opens a new one and counts afresh.
class NoticeBoard {
public:
    enum class Kind {
        ListenFailed,
        LogWriteFailed,
        LogWriteRecovered,
        LogBegunAnew,
        LogPlace,
        ClientRefused,
        Keyring,
    };
    static constexpr int KindCount = int(Kind::Keyring) + 1;

    // The windows are children of the given window: an open one neither
    // outlives it nor keeps the program running once it is closed.
    explicit NoticeBoard(QWidget *window);

    void show(Kind kind, QMessageBox::Icon icon, const QString &text);

private:
    struct Open {
        QPointer<QMessageBox> box;
        int count = 0;
    };

    QWidget *m_window;
    std::array<Open, KindCount> m_open;
};
