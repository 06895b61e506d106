#pragma once
#include <QImage>

// The application's floopfish picture from the resources folder; a null image
// when it is not there.
class FloopfishImage {
public:
    static QImage load();
    // The one-character stand-in shown where the picture is missing.
    static QString fallbackGlyph();
};
