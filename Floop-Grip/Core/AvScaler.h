#pragma once
#include "AvFrame.h"

#include <QString>

class QImage;

// Picture conversion into an encoder's pixel format and size.
class AvScaler {
public:
    // The image (any QImage format; converted to 32-bit ARGB, i.e. BGRA bytes on
    // little-endian machines) scaled to width x height in `pixelFormat`.
    // A null frame with *error set on failure.
    static AvFrame fromImage(const QImage &image, int pixelFormat, int width, int height, QString *error);
};
