/*
 * Builds the colours, fonts, tinted symbols and labels that the picker's widgets share. The
 * functions keep no state; the larger ones are composed from the smaller, as selectionCircle()
 * draws its check mark with symbol() and setLabelColor() formats its colour with css().
 */
#include "ContactPickerLook.h"

#include "Symbols.h"
#include "Theme.h"

#include <QLabel>
#include <QPainter>

QColor ContactPickerLook::alpha(const QColor &color, qreal opacity)
{
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

QFont ContactPickerLook::font(qreal size, QFont::Weight weight, qreal kerning, bool serif)
{
    QFont f;
    if (serif) {
        f.setFamilies({QStringLiteral("DejaVu Serif"), QStringLiteral("serif")});
        f.setStyleHint(QFont::Serif);
    }
    // QFont needs a pixel size above zero: 9.4 becomes 9, and a size that rounds to 0 or less
    // becomes 1.
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(weight);
    if (kerning > 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    return f;
}

QPixmap ContactPickerLook::symbol(const QString &name, int size, const QColor &color)
{
    const QPixmap drawn = Symbols::icon(name).pixmap(size, size);
    QPixmap tinted(drawn.size());
    // Taking over the ratio makes the copy at 0,0 match the icon pixel for pixel on high density
    // screens.
    tinted.setDevicePixelRatio(drawn.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawPixmap(0, 0, drawn);
    // Keep the symbol's shape, replace its colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), color);
    return tinted;
}

QPixmap ContactPickerLook::selectionCircle(bool selected)
{
    constexpr int side = 18;
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of 0.6 is half the 1.2 pen, so the whole stroke stays inside the pixmap.
    const QRectF ring = QRectF(0, 0, side, side).adjusted(0.6, 0.6, -0.6, -0.6);
    if (selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accentBlue());
        p.drawEllipse(QRectF(0, 0, side, side));
    }
    p.setPen(QPen(selected ? Theme::accentBlue() : alpha(Theme::paper(), 0.25), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    if (selected) {
        const QPixmap check = symbol(QStringLiteral("checkmark"), 10, Theme::bg());
        p.drawPixmap(QPointF((side - 10) / 2.0, (side - 10) / 2.0), check);
    }
    return pm;
}

QLabel *ContactPickerLook::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    // QLabel would otherwise guess the format and could render a text that looks like HTML as
    // markup.
    l->setTextFormat(Qt::PlainText);
    setLabelColor(l, color);
    return l;
}

void ContactPickerLook::setLabelColor(QLabel *label, const QColor &color)
{
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
}

QString ContactPickerLook::css(const QColor &color)
{
    // The alpha is written on the same 0 to 255 scale as the other channels: an opacity of 0.25
    // comes out as 64.
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}
