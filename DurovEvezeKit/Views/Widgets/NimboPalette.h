#pragma once
#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPixmap;
class QWidget;

// What the agent views share to build their private palettes and their text:
// colours from n/255 components at opacity 1, one point drawn as one pixel.
class NimboPalette {
public:
    enum class Design { Default, Serif, Monospaced };

    static QColor rgb(int red, int green, int blue);
    // The colour at the given opacity (0..1).
    static QColor alpha(const QColor &color, double opacity);
    // "rgba(r, g, b, a)" for style sheets.
    static QString css(const QColor &color);
    static QFont font(double points, QFont::Weight weight = QFont::Normal, Design design = Design::Default,
                      double letterSpacing = 0);
    // A plain text label in the given font and colour; wrapping labels keep every line centred when asked.
    static QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr,
                         Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter, bool wrap = false);
    static void setTextColor(QLabel *label, const QColor &color);
    // A named symbol drawn `points` high in one colour (the bundled drawings are recoloured).
    static QPixmap symbol(const QString &name, double points, const QColor &color);
    // A label holding that symbol, centred in a box of the given width (0: the symbol's own).
    static QLabel *symbolLabel(const QString &name, double points, const QColor &color, int boxWidth = 0,
                               QWidget *parent = nullptr);
};
