#pragma once

#include <QIcon>
#include <QImage>

// The program's own pictures, drawn in code so that no image file has to ship
// with it: the window icon and the picture strip down the window's left edge.
class Artwork {
public:
    static constexpr int StripWidth = 31;
    static constexpr int StripHeight = 191;

    // A tunnel mouth with an arrow running through it, at 16 and 32 pixels.
    static QIcon windowIcon();
    static QImage iconImage(int size);
    // The program's name written upwards on a dark-blue to teal gradient.
    static QImage stripImage();
};
