#pragma once
#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// Fonts, colours and the dark scheme shared by the agent views. Sizes are
// pixels (one point of the design is one pixel here).
class DekLook {
public:
    enum class Design { standard, serif, monospaced };

    static QFont font(qreal size, QFont::Weight weight, Design design = Design::standard,
                      qreal letterSpacing = 0);
    // An sRGB colour from components n/255, opacity 1 (how every agent palette colour is made).
    static QColor rgb(int red, int green, int blue);
    // A colour at an opacity from 0 to 1.
    static QColor alpha(const QColor &color, qreal opacity);
    // Gives a widget's text roles one colour in every state.
    static void setTextColor(QWidget *widget, const QColor &color);
    static QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
    // Dark window, base and button roles; scroll bars and fields inherit them.
    static void applyDarkScheme(QWidget *widget, const QColor &text);
    // Makes a scroll area and its viewport show what lies behind them.
    static void clearBackground(QWidget *widget);
};
