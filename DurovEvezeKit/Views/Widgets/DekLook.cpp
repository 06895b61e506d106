/*
 * Supplies the fonts, colours and palette changes that give the views a common look. The functions
 * keep no state: each builds a value or edits a copy of a widget's palette and sets it back, so
 * roles that are not named keep their values. label combines a font with setTextColor, and
 * applyDarkScheme uses alpha for its placeholder colour.
 */
#include "DekLook.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QWidget>

QFont DekLook::font(qreal size, QFont::Weight weight, Design design, qreal letterSpacing)
{
    QFont f;
    switch (design) {
    case Design::standard:
        break;
    case Design::serif:
        f.setFamilies({QStringLiteral("DejaVu Serif"), QStringLiteral("Liberation Serif"), QStringLiteral("serif")});
        f.setStyleHint(QFont::Serif);
        break;
    case Design::monospaced:
        // This replaces the whole font, so size, weight and spacing must be set after the switch.
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        break;
    }
    // Qt accepts only pixel sizes above zero, so a size that rounds to 0 becomes 1.
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(weight);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QColor DekLook::rgb(int red, int green, int blue)
{
    return QColor::fromRgbF(float(red / 255.0), float(green / 255.0), float(blue / 255.0), 1.0f);
}

QColor DekLook::alpha(const QColor &color, qreal opacity)
{
    QColor c = color;
    // Multiplies with the opacity the colour already has: 0.5 on a half transparent colour gives
    // 0.25. Values outside 0 to 1 are clamped first.
    c.setAlphaF(float(qBound(0.0, opacity, 1.0) * color.alphaF()));
    return c;
}

void DekLook::setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, color);
    widget->setPalette(p);
}

QLabel *DekLook::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Markup in the text is shown as typed; by default QLabel would detect and render rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    setTextColor(l, color);
    return l;
}

void DekLook::applyDarkScheme(QWidget *widget, const QColor &text)
{
    QPalette p = widget->palette();
    const QColor window(7, 7, 7);
    const QColor base(22, 22, 24);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, base);
    p.setColor(QPalette::Button, QColor(30, 30, 34));
    p.setColor(QPalette::Light, QColor(60, 60, 66));
    p.setColor(QPalette::Midlight, QColor(45, 45, 50));
    p.setColor(QPalette::Mid, QColor(36, 36, 40));
    p.setColor(QPalette::Dark, QColor(16, 16, 18));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(74, 133, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    // Placeholders use the text colour at 35 percent of its opacity, so they follow whichever text
    // colour is passed in.
    p.setColor(QPalette::PlaceholderText, alpha(text, 0.35));
    p.setColor(QPalette::ToolTipBase, QColor(30, 30, 34));
    p.setColor(QPalette::ToolTipText, text);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        p.setColor(role, text);
    widget->setPalette(p);
}

void DekLook::clearBackground(QWidget *widget)
{
    widget->setAutoFillBackground(false);
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    QPalette p = widget->palette();
    // Child widgets inherit these roles. That matters for a scroll area's content, because
    // QScrollArea::setWidget turns on background filling for it, and the fill is then transparent.
    p.setColor(QPalette::Window, Qt::transparent);
    p.setColor(QPalette::Base, Qt::transparent);
    widget->setPalette(p);
}
