#include "NoticeBoard.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QWidget>

NoticeBoard::NoticeBoard(QWidget *window) : m_window(window) {}

void NoticeBoard::show(Kind kind, QMessageBox::Icon icon, const QString &text)
{
    Open &open = m_open[std::size_t(kind)];
    // The count tells how often this very text was told in the open window: a
    // new window, or a different message of the kind (another port, another
    // reason), starts counting afresh.
    if (!open.box || open.box->text() != text)
        open.count = 0;
    if (!open.box) {
        open.box = new QMessageBox(icon, QStringLiteral("Quorvel"), text, QMessageBox::Ok, m_window);
        open.box->setAttribute(Qt::WA_DeleteOnClose);
        // Never exec(): a handler that shows a message returns at once.
        open.box->setModal(false);
    }
    ++open.count;
    open.box->setIcon(icon);
    open.box->setText(text);
    open.box->setInformativeText(open.count > 1
            ? QCoreApplication::translate("NoticeBoard", "(%n times)", nullptr, open.count)
            : QString());
    open.box->show();
    open.box->raise();
    // A repeat is news as much as the first telling: it takes the focus, as a
    // new window does, so that a screen reader reads it out and Return or
    // Space closes it.
    open.box->activateWindow();
    if (QAbstractButton *ok = open.box->button(QMessageBox::Ok))
        ok->setFocus(Qt::ActiveWindowFocusReason);
}
