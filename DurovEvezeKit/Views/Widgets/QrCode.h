#pragma once
#include <QImage>
#include <QString>

// QR codes of short texts (links), error correction level M.
class QrCode {
public:
    // Black modules on white, each module `scale` by `scale` pixels, with the
    // standard four-module quiet zone; a null image when the text cannot be encoded.
    static QImage image(const QString &text, int scale = 10);
};
