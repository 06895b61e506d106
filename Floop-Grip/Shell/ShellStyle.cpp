/*
 * Builds the fonts, colours, labels and tinted pictures that widgets paint with. Both picture
 * makers mark their pixmaps with a pixel ratio of 2. symbol() replaces the drawing's own colours
 * with one tint and caches the result without eviction, so memory grows with each distinct name,
 * size and colour, while greyEmoji() rewrites pixels and draws afresh on every call.
 */
#include "ShellStyle.h"

#include "Symbols.h"

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>

QString ShellStyle::motifEmoji() { return QStringLiteral("\U0001F41F"); }
QString ShellStyle::agentEmoji() { return QStringLiteral("\U0001F916"); }

QFont ShellStyle::font(double pixelSize, QFont::Weight weight, double letterSpacing)
{
    QFont f;
    // Qt accepts only pixel sizes above zero, so 0.4, which rounds to 0, becomes 1.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QFont ShellStyle::monoFont(double pixelSize, QFont::Weight weight)
{
    QFont f = font(pixelSize, weight);
    f.setStyleHint(QFont::Monospace);
    f.setFamily(QStringLiteral("monospace"));
    return f;
}

QColor ShellStyle::alpha(const QColor &color, double opacity)
{
    QColor c = color;
    c.setAlphaF(opacity);
    return c;
}

QString ShellStyle::css(const QColor &color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

namespace {
// The symbol's SVG drawn as the icon engine draws it (its own size fitted into
// `side`, on transparent), from one read of its file; null when there is no
// file or it does not draw.
QImage drawnSymbol(const QString &name, const QSize &side)
{
    const QString file = Symbols::path(name);
    if (file.isEmpty())
        return {};
    QSvgRenderer renderer(file);
    if (!renderer.isValid())
        return {};
    // Keeps the drawing's proportions: a 24x12 default size fitted into 32x32 gives 32x16. A null
    // size is not scaled and ends in the null image below.
    QSize size = renderer.defaultSize();
    if (!size.isNull())
        size.scale(side, Qt::KeepAspectRatio);
    if (size.isEmpty())
        return {};
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(0x00000000);
    QPainter p(&img);
    renderer.render(&p);
    return img;
}
} // namespace

QPixmap ShellStyle::symbol(const QString &name, int pixelSize, const QColor &color)
{
    // Views draw the same few symbols, some on every paint: each name, size
    // and colour is drawn once. Pixmaps live on the GUI thread only.
    static QHash<QString, QPixmap> drawn;
    // The colour goes in with its alpha, so one tint at two opacities makes two entries.
    const QString key = name + QLatin1Char('/') + QString::number(pixelSize) + QLatin1Char('/')
        + QString::number(color.rgba(), 16);
    if (const auto it = drawn.constFind(key); it != drawn.cend())
        return *it;
    const qreal dpr = 2.0;
    const QSize side = QSize(pixelSize, pixelSize) * dpr;
    // The size the icon engine would be asked for on this screen.
    QImage img = drawnSymbol(name, side * (qApp ? qApp->devicePixelRatio() : 1.0));
    if (img.isNull())
        img = Symbols::icon(name).pixmap(side).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    // SourceIn keeps the drawn shape's coverage, soft edges included, and takes the colour from
    // the fill; transparent pixels stay transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
    p.end();
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(dpr);
    drawn.insert(key, out);
    return out;
}

QLabel *ShellStyle::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    setLabelColor(l, color);
    return l;
}

void ShellStyle::setLabelColor(QLabel *label, const QColor &color)
{
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(css(color)));
}

QPixmap ShellStyle::greyEmoji(const QString &emoji, int pixelSize, double brighten)
{
    // The margin leaves room for glyphs larger than the font size: 20 gives a side of 30, drawn as
    // 60x60 pixels with a 40 pixel font and shown at 30x30.
    const int side = qRound(pixelSize * 1.5);
    QImage img(side * 2, side * 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The painter's scope ends before the loop below touches the pixels directly.
        QPainter p(&img);
        p.setFont(font(pixelSize * 2));
        p.drawText(img.rect(), Qt::AlignCenter, emoji);
    }
    for (int y = 0; y < img.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int a = qAlpha(line[x]);
            if (!a)
                continue;
            const int grey = qGray(line[x]);
            // In premultiplied format a channel may not exceed its alpha, hence the cap: with
            // alpha 200, grey 150 and brighten 0.5, the sum 250 is cut to 200.
            const int lifted = qMin(a, grey + int(brighten * a));
            line[x] = qRgba(lifted, lifted, lifted, a);
        }
    }
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(2.0);
    return out;
}
