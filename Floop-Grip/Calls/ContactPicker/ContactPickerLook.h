#pragma once
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

// The contact picker's small shared look: palette colours at an opacity, its
// fonts, symbols drawn in a colour, and the selection circle.
class ContactPickerLook {
public:
    // A palette colour with the given opacity.
    static QColor alpha(const QColor &color, qreal opacity);
    // The system font at a pixel size and weight, with letter spacing; the
    // serif design where asked.
    static QFont font(qreal size, QFont::Weight weight, qreal kerning = 0, bool serif = false);
    // A named symbol drawn in one colour, `size` pixels square.
    static QPixmap symbol(const QString &name, int size, const QColor &color);
    // The 18 by 18 selection circle: an outline, or filled with a check mark.
    static QPixmap selectionCircle(bool selected);
    // A transparent one-line label in the given font and colour.
    static QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent);
    static void setLabelColor(QLabel *label, const QColor &color);
    // The "rgba(...)" form of a colour for style sheets.
    static QString css(const QColor &color);
};
