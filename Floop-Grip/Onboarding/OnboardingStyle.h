#pragma once
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;

// The onboarding's type and colour helpers: one point is one pixel, kerning is
// absolute letter spacing, and "paper at 45 %" is alpha(Theme::paper(), 0.45).
class OnboardingStyle {
public:
    enum class Design { standard, serif, monospaced };

    static QFont font(qreal size, QFont::Weight weight = QFont::Normal, Design design = Design::standard,
                      qreal kerning = 0);
    // A font for emoji only: the colour emoji font comes first, so a heart with
    // its emoji selector is drawn in colour rather than as a text heart.
    static QFont emojiFont(qreal size);
    static QColor alpha(const QColor &colour, qreal opacity);
    // A plain-text label in the given font and colour, word-wrapped when asked.
    static QLabel *label(const QString &text, const QFont &font, const QColor &colour, QWidget *parent,
                         bool wrap = false);
    static void setLabelColour(QLabel *label, const QColor &colour);
    // A bundled symbol drawn in one colour at `side` pixels.
    // A plain-style button that shows only its text.
    static QPushButton *textButton(const QString &text, const QFont &font, const QColor &colour, QWidget *parent);
    // A borderless line edit in paper on a clear ground.
    static void styleInput(QLineEdit *input, qreal size);
    // A frameless scroll area that lets the ground show through, with the thin
    // dark scroll bar used across the program. Only the bar carries a style
    // sheet: one on the area would reach every widget inside it and override
    // their palettes (a line edit would turn white).
    static void clearScroll(QScrollArea *scroll);
    static QPixmap symbol(const QString &name, const QColor &colour, int side);
};
