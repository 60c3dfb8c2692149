/*
 * Looks up line edits by enum index, without owning them.
 */
#include "FieldSettings.h"

#include <QLineEdit>

void FieldSettings::attach(Field field, const QLineEdit *edit)
{
    m_fields[int(field)] = edit;
}

QString FieldSettings::text(Field field) const
{
    const QLineEdit *edit = m_fields[int(field)];
    // The QPointer turns null once its edit is destroyed.
    return edit ? edit->text() : QString();
}
