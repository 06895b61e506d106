#pragma once
#include <QString>

class QLabel;
class QPixmap;
class QWidget;

// The small shared look of the reel's panels (the glass card itself is HudCard).
class ReelStyle {
public:
    // A caption: 8 px semibold, the given letter spacing, white at the given opacity.
    static QLabel *caption(const QString &text, qreal kerning, qreal opacity, QWidget *parent);
    // The pointing hand while the pointer is over the widget.
    static void pointerOnHover(QWidget *widget);
    // A named symbol drawn white at the given opacity, `size` pixels square.
    static QPixmap symbol(const QString &name, int size, qreal opacity);
};
