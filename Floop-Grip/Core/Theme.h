#pragma once
#include <QColor>

// The shared palette. Every palette colour, here and in the private palettes of
// other views, is built by Theme::rgb from n/255 components with opacity 1.
class Theme {
public:
    static const QColor &bg();
    static const QColor &panel();
    static const QColor &paper();
    static const QColor &muted();
    static const QColor &accentBlue();
    static const QColor &accentOrange();
    static const QColor &silver();
    static const QColor &metalBlack();

    static QColor rgb(int red, int green, int blue);
};
