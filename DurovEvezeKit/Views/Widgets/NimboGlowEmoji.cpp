/*
 * Renders the agent emoji in grey with coloured glows and shows the result as a pixmap. render()
 * draws the glyph once at device resolution, turns it grey, then for each glow blurs the glyph's
 * alpha, tints it and stacks the layers with the glyph on top. The glyph and the glows use images
 * of one size, so they line up without offsets.
 */
#include "NimboGlowEmoji.h"

#include "DekLook.h"
#include "NimboEmoji.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QtMath>

namespace {
// A box blur run three times, which is close enough to a gaussian glow.
QImage blurred(const QImage &source, int radius)
{
    if (radius <= 0)
        return source;
    // From here on img holds the result of each pass and tmp the horizontal half of it; a fixed
    // 32-bit format is needed for the QRgb access below.
    QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = img.width(), h = img.height();
    // Half the radius, at least 1, is the reach of one box: radius 8 gives 4, so up to 9 pixels
    // are averaged.
    const int r = qMax(1, radius / 2);
    QImage tmp(img.size(), img.format());
    for (int pass = 0; pass < 3; ++pass) {
        // Only alpha is averaged and the colour is set to black, since tinted() replaces the
        // colour later. Near an edge the window is cut and n counts just the pixels inside, so
        // alpha is not diluted there.
        for (int y = 0; y < h; ++y) {
            const QRgb *in = reinterpret_cast<const QRgb *>(img.constScanLine(y));
            QRgb *out = reinterpret_cast<QRgb *>(tmp.scanLine(y));
            for (int x = 0; x < w; ++x) {
                int a = 0, n = 0;
                for (int k = qMax(0, x - r); k <= qMin(w - 1, x + r); ++k, ++n)
                    a += qAlpha(in[k]);
                out[x] = qRgba(0, 0, 0, a / qMax(1, n));
            }
        }
        // The vertical step reads the finished rows of tmp, and writes back into img for the next
        // pass.
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y) {
                int a = 0, n = 0;
                for (int k = qMax(0, y - r); k <= qMin(h - 1, y + r); ++k, ++n)
                    a += qAlpha(reinterpret_cast<const QRgb *>(tmp.constScanLine(k))[x]);
                reinterpret_cast<QRgb *>(img.scanLine(y))[x] = qRgba(0, 0, 0, a / qMax(1, n));
            }
    }
    return img;
}

// The alpha of `shape` filled with one colour.
QImage tinted(const QImage &shape, const QColor &color)
{
    QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawImage(0, 0, shape);
    // SourceIn keeps the shape's alpha and takes the fill's colour; a translucent colour weakens
    // the glow in proportion.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    return out;
}
} // namespace

NimboGlowEmoji::NimboGlowEmoji(qreal size, qreal brightness, const QList<Glow> &glows, QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("agentEmoji"));
    setAlignment(Qt::AlignCenter);
    setPixmap(render(size, brightness, glows, devicePixelRatioF()));
    setText(QString());
    setAttribute(Qt::WA_TranslucentBackground);
}

QPixmap NimboGlowEmoji::render(qreal size, qreal brightness, const QList<Glow> &glows, qreal dpr)
{
    qreal widest = 0;
    for (const Glow &g : glows)
        widest = qMax(widest, g.radius);
    // A glow reaches about half its radius past the glyph before it fades out.
    const int margin = qCeil(widest / 2.0);
    const QFont font = DekLook::font(size, QFont::Normal);
    const QFontMetrics fm(font);
    const QString emoji = NimboEmoji::agent();
    const QSize glyph(qMax(1, fm.horizontalAdvance(emoji)), fm.height());
    // The margin is added on each side in logical units and then scaled, matching the painter's
    // scale below.
    const QSize pixels = (glyph + QSize(2 * margin, 2 * margin)) * dpr;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.scale(dpr, dpr);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRect(QPoint(margin, margin), glyph), Qt::AlignCenter, emoji);
    }
    // Grey by luminance, then lifted towards white.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Channels are stored multiplied by alpha, so they are divided out first; otherwise
            // soft edges would be measured as darker than they are.
            const QRgb px = qUnpremultiply(image.pixel(x, y));
            const int a = qAlpha(px);
            if (a == 0)
                continue;
            const double grey = 0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px);
            // With brightness 0.5, a grey of 100 becomes 227 and a grey of 200 is capped at 255.
            const int v = qBound(0, int(grey + brightness * 255), 255);
            image.setPixel(x, y, qPremultiply(qRgba(v, v, v, a)));
        }
    QImage out(pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        // The widest glow lies underneath.
        QList<Glow> order = glows;
        // Stable, so glows of equal radius are painted in the order they were given.
        std::stable_sort(order.begin(), order.end(), [](const Glow &a, const Glow &b) { return a.radius > b.radius; });
        for (const Glow &g : order)
            p.drawImage(0, 0, tinted(blurred(image, qRound(g.radius * dpr)), g.color));
        p.drawImage(0, 0, image);
    }
    QPixmap pm = QPixmap::fromImage(out);
    // Makes the pixmap count in logical pixels, so the label shows it at its intended size.
    pm.setDevicePixelRatio(dpr);
    return pm;
}
