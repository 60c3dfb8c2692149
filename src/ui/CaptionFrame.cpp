#include "CaptionFrame.h"

#include <QPainter>

namespace {
// Where the caption starts, and the gap kept on either side of it in the line.
constexpr int CaptionIndent = 6;
constexpr int CaptionGap = 2;
} // namespace

CaptionFrame::CaptionFrame(const QString &caption, QWidget *parent) : QWidget(parent), m_caption(caption)
{
    setFocusPolicy(Qt::NoFocus);
}

void CaptionFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics metrics(font());
    const int lineTop = m_caption.isEmpty() ? 0 : metrics.height() / 2;

    // The groove: a shadow line with a light line one pixel below and right.
    const QRect box = rect().adjusted(0, lineTop, -2, -2);
    painter.setPen(palette().color(QPalette::Active, QPalette::Mid));
    painter.drawRect(box);
    painter.setPen(palette().color(QPalette::Active, QPalette::Light));
    painter.drawRect(box.translated(1, 1));

    if (m_caption.isEmpty())
        return;
    const QRect captionRect(CaptionIndent, 0, metrics.horizontalAdvance(m_caption) + 2 * CaptionGap,
                            metrics.height());
    painter.fillRect(captionRect, palette().color(QPalette::Window));
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(captionRect, Qt::AlignCenter, m_caption);
}
