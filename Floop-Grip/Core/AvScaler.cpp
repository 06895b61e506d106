#include "AvScaler.h"

#include "AvError.h"

#include <QImage>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

AvFrame AvScaler::fromImage(const QImage &image, int pixelFormat, int width, int height, QString *error)
{
    if (image.isNull()) {
        *error = QStringLiteral("empty picture");
        return AvFrame::none();
    }
    // RGB32 is laid out as ARGB32 with every alpha 0xff: read as it is, not
    // copied (a camera still or a decoded JPEG is one of these).
    const bool argbLayout = image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32;
    const QImage argb = argbLayout ? image : image.convertToFormat(QImage::Format_ARGB32);
    AvFrame frame = AvFrame::video(pixelFormat, width, height);
    if (frame.isNull()) {
        *error = AvError::text(AVERROR(ENOMEM));
        return frame;
    }
    // AV_PIX_FMT_RGB32 is QImage's ARGB32: one native-endian 32-bit word per pixel.
    SwsContext *sws = sws_getContext(argb.width(), argb.height(), AV_PIX_FMT_RGB32, width, height,
                                     AVPixelFormat(pixelFormat), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) {
        *error = QStringLiteral("unsupported picture conversion");
        return AvFrame::none();
    }
    const uint8_t *src[4] = {argb.constBits(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(argb.bytesPerLine()), 0, 0, 0};
    const int rows = sws_scale(sws, src, srcStride, 0, argb.height(), frame->data, frame->linesize);
    sws_freeContext(sws);
    if (rows <= 0) {
        *error = AvError::text(rows < 0 ? rows : AVERROR(EINVAL));
        return AvFrame::none();
    }
    return frame;
}
