/*
 * Encodes text as UTF-8 into a QR symbol and paints its dark modules as squares on a white image.
 */
#include "QrCode.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

QImage QrCode::image(const QString &text, int scale)
{
    if (text.isEmpty() || scale < 1)
        return {};
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library choose the size, and the unique_ptr frees the symbol on each
    // return path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};
    constexpr int quiet = 4;
    const int width = code->width;
    // A symbol 21 modules wide at scale 10 gives (21 + 8) * 10 = 290 pixels.
    const int side = (width + 2 * quiet) * scale;
    QImage out(side, side, QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter p(&out);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1)
                p.drawRect((x + quiet) * scale, (y + quiet) * scale, scale, scale);
    return out;
}
