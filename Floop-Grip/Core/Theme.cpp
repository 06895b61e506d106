/*
 * Builds each palette colour on its first request and afterwards returns a reference to that same
 * stored object.
 */
#include "Theme.h"

QColor Theme::rgb(int red, int green, int blue)
{
    // The casts to float come before the division; integer division would turn each component
    // below 255 into 0. For example, 12 becomes about 0.047 and 255 becomes 1.
    return QColor::fromRgbF(float(red) / 255.0f, float(green) / 255.0f, float(blue) / 255.0f, 1.0f);
}

// Function-local statics: created once, on first use, safely from any thread.
const QColor &Theme::bg() { static const QColor c = rgb(12, 12, 14); return c; }
const QColor &Theme::panel() { static const QColor c = rgb(22, 22, 26); return c; }
const QColor &Theme::paper() { static const QColor c = rgb(244, 241, 234); return c; }
const QColor &Theme::muted() { static const QColor c = rgb(160, 155, 148); return c; }
const QColor &Theme::accentBlue() { static const QColor c = rgb(138, 169, 245); return c; }
const QColor &Theme::accentOrange() { static const QColor c = rgb(200, 168, 107); return c; }
const QColor &Theme::silver() { static const QColor c = rgb(170, 170, 170); return c; }
const QColor &Theme::metalBlack() { static const QColor c = rgb(44, 44, 44); return c; }
