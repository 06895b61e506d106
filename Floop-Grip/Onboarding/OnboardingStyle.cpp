/*
 * Makes the fonts, colours and small widgets that the onboarding screens share. All of it is
 * static and stateless: callers pass in a font and a colour, usually built by the helpers here,
 * and get back a finished widget or value. Colours reach widgets through palettes, style sheets or
 * both, depending on which of them the widget would obey.
 */
#include "OnboardingStyle.h"

#include "Symbols.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include "Theme.h"
#include <QPainter>

QFont OnboardingStyle::font(qreal size, QFont::Weight weight, Design design, qreal kerning)
{
    QFont f = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    if (design == Design::serif) {
        f.setFamilies({QStringLiteral("DejaVu Serif"), QStringLiteral("Liberation Serif"), QStringLiteral("serif")});
        f.setStyleHint(QFont::Serif);
    }
    // setPixelSize needs a whole number above zero, so sizes are rounded and held at 1 or more:
    // 9.4 becomes 9 and 0.3 becomes 1.
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(weight);
    if (kerning != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    return f;
}

QFont OnboardingStyle::emojiFont(qreal size)
{
    QFont f = font(size);
    QStringList families{QStringLiteral("Noto Color Emoji")};
    // The normal families stay behind the emoji font as fallbacks. When the font lists none, its
    // single family name is used, so the list keeps a fallback either way.
    families += f.families().isEmpty() ? QStringList{f.family()} : f.families();
    f.setFamilies(families);
    return f;
}

QColor OnboardingStyle::alpha(const QColor &colour, qreal opacity)
{
    QColor c = colour;
    // Replaces the alpha the colour came with; it does not multiply the two.
    c.setAlphaF(float(opacity));
    return c;
}

void OnboardingStyle::setLabelColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    label->setPalette(pal);
    // Under a parent with a style sheet the palette alone is ignored.
    label->setStyleSheet(QStringLiteral("QLabel { color: rgba(%1, %2, %3, %4); background: transparent; }")
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue())
                             .arg(colour.alpha()));
}

QLabel *OnboardingStyle::label(const QString &text, const QFont &font, const QColor &colour, QWidget *parent, bool wrap)
{
    auto *l = new QLabel(text, parent);
    // Keeps Qt from guessing at rich text, so markup characters in a name or message are shown as
    // they are.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setWordWrap(wrap);
    setLabelColour(l, colour);
    return l;
}

QPixmap OnboardingStyle::symbol(const QString &name, const QColor &colour, int side)
{
    QPixmap pm = Symbols::icon(name).pixmap(side, side);
    QPainter p(&pm);
    // SourceIn keeps the alpha of the pixels already drawn and takes the colour from the fill, so
    // the symbol's shape stays and its own colours are lost. A translucent colour gives a
    // translucent symbol.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), colour);
    return pm;
}

QPushButton *OnboardingStyle::textButton(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFont(font);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // The inner string is filled in completely first and then put in as the outer %1, so the two
    // sets of place markers do not mix.
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; }")
                         .arg(QStringLiteral("rgba(%1, %2, %3, %4)")
                                  .arg(colour.red())
                                  .arg(colour.green())
                                  .arg(colour.blue())
                                  .arg(colour.alpha())));
    return b;
}

void OnboardingStyle::styleInput(QLineEdit *input, qreal size)
{
    input->setFrame(false);
    input->setFont(font(size));
    // Starting from the input's own palette keeps the roles not set here, such as the selection
    // colours.
    QPalette pal = input->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Theme::paper());
    pal.setColor(QPalette::PlaceholderText, alpha(Theme::paper(), 0.3));
    input->setPalette(pal);
}

void OnboardingStyle::clearScroll(QScrollArea *scroll)
{
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    // The viewport is a widget of its own inside the area and would paint its own ground, so
    // clearing the area alone is not enough.
    scroll->viewport()->setAutoFillBackground(false);
    // HexArgb writes the alpha first, the order Qt style sheets read: an opacity of 0.25 comes out
    // as "#40" followed by the six colour digits.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 6px; margin: 2px 1px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 2px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(alpha(Theme::paper(), 0.25).name(QColor::HexArgb)));
}
