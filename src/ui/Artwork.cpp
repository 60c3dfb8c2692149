/*
 * Paints the window icon and the vertical name strip from four shared colours and two path
 * helpers. iconImage() expresses its measures as fractions of the requested size, so one drawing
 * serves the 16 and 32 pixel icons and the 25 pixel badge that stripImage() sets above its text.
 * Later shapes cover earlier ones, so the drawing order matters.
 */
#include "Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const QColor Navy(18, 38, 96);
const QColor Teal(0, 128, 128);
const QColor Stone(200, 204, 212);
const QColor Amber(255, 176, 0);

// The arch of a tunnel mouth standing on the bottom edge of box.
QPainterPath tunnelMouth(const QRectF &box)
{
    QPainterPath path;
    const qreal radius = box.width() / 2;
    path.moveTo(box.left(), box.bottom());
    path.lineTo(box.left(), box.top() + radius);
    // The arc starts where the left wall ended and runs clockwise over the top to the right wall;
    // the sweep is negative because positive angles turn counter-clockwise.
    path.arcTo(QRectF(box.left(), box.top(), box.width(), box.width()), 180, -180);
    path.lineTo(box.right(), box.bottom());
    path.closeSubpath();
    return path;
}

// A right-pointing arrow filling box.
QPainterPath arrow(const QRectF &box)
{
    const qreal shaft = box.height() / 3;
    const qreal headStart = box.left() + box.width() * 0.55;
    const qreal middle = box.center().y();
    QPainterPath path;
    path.moveTo(box.left(), middle - shaft / 2);
    path.lineTo(headStart, middle - shaft / 2);
    path.lineTo(headStart, box.top());
    path.lineTo(box.right(), middle);
    path.lineTo(headStart, box.bottom());
    path.lineTo(headStart, middle + shaft / 2);
    path.lineTo(box.left(), middle + shaft / 2);
    path.closeSubpath();
    return path;
}

} // namespace

QImage Artwork::iconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and the area outside the rounded corners is not
    // painted later.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    QLinearGradient sky(0, 0, 0, s);
    sky.setColorAt(0, Navy);
    sky.setColorAt(1, Teal);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sky);
    painter.drawRoundedRect(QRectF(0, 0, s, s), s / 6, s / 6);

    // Rock face with the dark opening of the tunnel in it.
    painter.setBrush(Stone);
    painter.drawPath(tunnelMouth(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.66)));
    painter.setBrush(Navy.darker(160));
    // Both mouths end at 0.88 of the size (0.22 + 0.66 and 0.38 + 0.50), so the opening stands
    // level with the foot of the rock.
    painter.drawPath(tunnelMouth(QRectF(s * 0.34, s * 0.38, s * 0.32, s * 0.50)));

    painter.setBrush(Amber);
    painter.drawPath(arrow(QRectF(s * 0.08, s * 0.52, s * 0.84, s * 0.30)));
    return image;
}

QIcon Artwork::windowIcon()
{
    QIcon icon;
    for (const int size : {16, 32})
        icon.addPixmap(QPixmap::fromImage(iconImage(size)));
    return icon;
}

QImage Artwork::stripImage()
{
    QImage image(StripWidth, StripHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient fade(0, 0, 0, StripHeight);
    fade.setColorAt(0, Navy);
    fade.setColorAt(1, Teal);
    painter.fillRect(image.rect(), fade);

    // The icon's tunnel at the top, the name below it reading upwards.
    const QImage badge = iconImage(25);
    painter.drawImage(QPoint((StripWidth - badge.width()) / 2, 4), badge);

    QFont font;
    font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(17);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Moved to the bottom and turned by -90 degrees, x runs up the strip and y across it. The text
    // box is therefore StripHeight - 40 long: it starts 6 pixels above the bottom and ends 34
    // below the top.
    painter.translate(0, StripHeight - 6);
    painter.rotate(-90);
    const QRectF along(0, 0, StripHeight - 40, StripWidth);
    painter.drawText(along, Qt::AlignCenter, QStringLiteral("QUORVEL"));
    // The rule is given in unturned strip coordinates, so the rotation has to be undone first.
    painter.resetTransform();

    // A thin amber rule between badge and name.
    painter.fillRect(QRect(5, 33, StripWidth - 10, 2), Amber);
    return image;
}
