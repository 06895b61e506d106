/*
 * Paints a rounded, see-through dark card and supplies the fonts, labels and flat buttons that go
 * on it. The card is built up in layers over one shared shape: the dark tint, a diagonal sheen,
 * then a thin rim that fades towards the bottom right.
 */
#include "HudCard.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

HudCard::HudCard(QWidget *parent, qreal cornerRadius) : QWidget(parent), m_radius(cornerRadius)
{
    // Keeps the corners outside the rounded shape see-through when the card is a window of its
    // own.
    setAttribute(Qt::WA_TranslucentBackground);
}

QFont HudCard::hudFont(int pixelSize, QFont::Weight weight, qreal kerning, bool monospace)
{
    QFont f = monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    // Zero or negative kerning leaves the font's normal spacing.
    if (kerning > 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    return f;
}

QLabel *HudCard::label(const QString &text, const QFont &font, qreal opacity, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    // Style sheet alpha is given from 0 to 255 here, so an opacity of 0.5 becomes 128.
    l->setStyleSheet(QStringLiteral("color: rgba(255,255,255,%1); background: transparent;")
                         .arg(int(std::lround(opacity * 255))));
    return l;
}

QPushButton *HudCard::textButton(const QString &text, const QFont &font, const QString &style, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFont(font);
    b->setFlat(true);
    // Clicking the button does not take keyboard focus from whatever has it.
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}

void HudCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the rim, whose stroke lies half outside the shape.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, m_radius, m_radius);
    // The frosted dark material: no blur of what lies behind, a dense dark tint.
    p.fillPath(shape, QColor(22, 22, 26, 225));
    QLinearGradient sheen(r.topLeft(), r.bottomRight());
    sheen.setColorAt(0.0, QColor(255, 255, 255, 23));
    // Fully clear at the middle, so the light upper left and the dark lower right do not mix.
    sheen.setColorAt(0.5, QColor(255, 255, 255, 0));
    sheen.setColorAt(1.0, QColor(0, 0, 0, 46));
    p.fillPath(shape, sheen);
    QLinearGradient rim(r.topLeft(), r.bottomRight());
    rim.setColorAt(0.0, QColor(255, 255, 255, 56));
    rim.setColorAt(1.0, QColor(255, 255, 255, 15));
    p.strokePath(shape, QPen(QBrush(rim), 0.5));
}
