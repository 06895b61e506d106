/*
 * Turns a symbol name into a one-colour pixmap and shows it in a label of fixed size. The
 * constructor and setSymbol() both go through render(), which passes the stored name, size and
 * colour to the static pixmap().
 */
#include "DekSymbol.h"

#include "Symbols.h"

#include <QPainter>
#include <QSvgRenderer>

DekSymbol::DekSymbol(const QString &name, qreal size, const QColor &color, QWidget *parent)
    : QLabel(parent), m_name(name), m_size(size), m_color(color)
{
    setAlignment(Qt::AlignCenter);
    setFixedSize(qCeil(size), qCeil(size));
    render();
}

void DekSymbol::setSymbol(const QString &name, const QColor &color)
{
    // Rasterising is skipped when nothing changed, so callers may set the same symbol repeatedly.
    if (name == m_name && color == m_color)
        return;
    m_name = name;
    m_color = color;
    render();
}

void DekSymbol::render()
{
    setPixmap(pixmap(m_name, m_size, m_color, devicePixelRatioF()));
}

QPixmap DekSymbol::pixmap(const QString &name, qreal size, const QColor &color, qreal devicePixelRatio)
{
    // Rounded up to whole device pixels and never zero: size 11 at ratio 1.5 gives 17.
    const int px = qMax(1, qCeil(size * devicePixelRatio));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QString file = Symbols::path(name);
        QSvgRenderer svg(file);
        if (!file.isEmpty() && svg.isValid())
            svg.render(&p, QRectF(0, 0, px, px));
        else
            p.drawPixmap(QRect(0, 0, px, px), Symbols::icon(name).pixmap(px, px));
        // Symbols are single-colour shapes: keep their coverage, take our colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap out = QPixmap::fromImage(image);
    // Without the ratio the label would show the picture at its device pixel size, too large on a
    // scaled screen.
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}
