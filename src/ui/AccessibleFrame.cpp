#include "AccessibleFrame.h"

#include "FrmMain.h"

namespace {

// Qt asks the factories for each class of an object, most derived first.
QAccessibleInterface *frameFor(const QString &className, QObject *object)
{
    if (className != QLatin1String(FrmMain::staticMetaObject.className()) || !object || !object->isWidgetType())
        return nullptr;
    // QAccessible keeps the interface in its cache and deletes it with the widget.
    return new AccessibleFrame(static_cast<QWidget *>(object));
}

} // namespace

AccessibleFrame::AccessibleFrame(QWidget *window) : QAccessibleWidget(window, QAccessible::Window) {}

void AccessibleFrame::install()
{
    static const bool installed = [] {
        QAccessible::installFactory(&frameFor);
        return true;
    }();
    Q_UNUSED(installed);
}
