/*
 * Supplies colours, fonts, labels and tinted symbols to views as static helpers with no state of
 * their own. Colours reach labels through css(), and symbolLabel() wraps the pixmap made by
 * symbol().
 */
#include "NimboPalette.h"

#include "Symbols.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <cmath>

QColor NimboPalette::rgb(int red, int green, int blue)
{
    return QColor::fromRgbF(float(red / 255.0), float(green / 255.0), float(blue / 255.0), 1.0f);
}

// Replaces the opacity rather than multiplying it: 0.5 applied to a half-transparent colour leaves
// 0.5.
QColor NimboPalette::alpha(const QColor &color, double opacity)
{
    QColor c = color;
    c.setAlphaF(float(opacity));
    return c;
}

QString NimboPalette::css(const QColor &color)
{
    // Red, green and blue are written as 0 to 255 but alpha as a fraction with three decimals,
    // such as 0.350.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

QFont NimboPalette::font(double points, QFont::Weight weight, Design design, double letterSpacing)
{
    QFont f;
    switch (design) {
    case Design::Serif:
        f.setFamilies({QStringLiteral("DejaVu Serif"), QStringLiteral("serif")});
        f.setStyleHint(QFont::Serif);
        break;
    case Design::Monospaced:
        f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
        break;
    case Design::Default:
        break;
    }
    // Sized in pixels, so the screen's DPI does not change it; Qt rejects a pixel size of 0, hence
    // the lower limit, which turns 0.4 into 1.
    f.setPixelSize(std::max(1, int(std::lround(points))));
    f.setWeight(weight);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QLabel *NimboPalette::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent,
                            Qt::Alignment alignment, bool wrap)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setAlignment(alignment);
    l->setWordWrap(wrap);
    setTextColor(l, color);
    return l;
}

void NimboPalette::setTextColor(QLabel *label, const QColor &color)
{
    // Replaces the label's whole style sheet, so rules set on it earlier are lost.
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
}

QPixmap NimboPalette::symbol(const QString &name, double points, const QColor &color)
{
    // Without an application object there is no screen ratio to ask for, and 1 is used.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const int side = std::max(1, int(std::lround(points)));
    QPixmap pm = Symbols::icon(name).pixmap(QSize(side, side), ratio);
    // A painter cannot open a null pixmap, so a symbol without a picture is returned as it is.
    if (pm.isNull())
        return pm;
    QPainter p(&pm);
    // Keeps the symbol's coverage and replaces its colours with the given one.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), color);
    p.end();
    return pm;
}

QLabel *NimboPalette::symbolLabel(const QString &name, double points, const QColor &color, int boxWidth,
                                  QWidget *parent)
{
    auto *l = new QLabel(parent);
    // The name makes the label findable by its symbol, for instance with findChild().
    l->setObjectName(QStringLiteral("symbol:") + name);
    l->setPixmap(symbol(name, points, color));
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("background: transparent;"));
    if (boxWidth > 0)
        l->setFixedWidth(boxWidth);
    return l;
}
