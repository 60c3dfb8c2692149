/*
 * Stretches one stored image over the widget's whole rectangle at each repaint, smoothing it, and
 * takes no keyboard focus.
 */
#include "PictureBox.h"

#include <QPainter>

PictureBox::PictureBox(const QImage &picture, QWidget *parent) : QWidget(parent), m_picture(picture)
{
    setFocusPolicy(Qt::NoFocus);
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), m_picture);
}
