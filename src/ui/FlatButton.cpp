#include "FlatButton.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPalette>

FlatButton::FlatButton(const QString &caption, QWidget *parent) : QAbstractButton(parent)
{
    setText(caption);
    setFocusPolicy(Qt::StrongFocus);
    // Repaint on enter and leave, so the hover colour follows the pointer.
    setAttribute(Qt::WA_Hover);
}

QSize FlatButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 16, metrics.height() + 10};
}

void FlatButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette &pal = palette();
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    const bool hovered = isEnabled() && underMouse();
    const bool sunk = isEnabled() && isDown();

    painter.fillRect(rect(), pal.color(QPalette::Active, QPalette::Button));

    if (sunk) {
        // Shadow on the top and left edge, light on the others: pressed in.
        painter.setPen(pal.color(QPalette::Active, QPalette::Dark));
        painter.drawLine(frame.topLeft(), frame.topRight());
        painter.drawLine(frame.topLeft(), frame.bottomLeft());
        painter.setPen(pal.color(QPalette::Active, QPalette::Light));
        painter.drawLine(frame.bottomLeft(), frame.bottomRight());
        painter.drawLine(frame.topRight(), frame.bottomRight());
    } else {
        painter.setPen(hovered ? m_hoverColor
                               : pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Mid));
        painter.drawRect(frame);
    }

    QRect captionRect = rect();
    if (sunk)
        captionRect.translate(1, 1);
    const int flags = Qt::AlignCenter | Qt::TextShowMnemonic;
    QFont captionFont = font();
    captionFont.setUnderline(hasFocus());
    painter.setFont(captionFont);
    if (!isEnabled()) {
        // Etched caption: a light copy one pixel down and right under the grey text.
        painter.setPen(pal.color(QPalette::Active, QPalette::Light));
        painter.drawText(captionRect.translated(1, 1), flags, text());
        painter.setPen(pal.color(QPalette::Disabled, QPalette::ButtonText));
    } else {
        painter.setPen(hovered ? m_hoverColor : pal.color(QPalette::Active, QPalette::ButtonText));
    }
    painter.drawText(captionRect, flags, text());
}

// A held key presses once: the key's repeats would reach the other button,
// which takes the focus when this one is pressed.
void FlatButton::keyPressEvent(QKeyEvent *event)
{
    const bool enterKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (!enterKey || modifiers != Qt::NoModifier) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat())
        click();
}
