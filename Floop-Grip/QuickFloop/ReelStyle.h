#pragma once
#include <QString>

class QPixmap;
class QWidget;

// The small shared look of the reel's panels (the glass card itself is HudCard).
class ReelStyle {
public:
    // The pointing hand while the pointer is over the widget.
    static void pointerOnHover(QWidget *widget);
    // A named symbol drawn white at the given opacity, `size` pixels square.
    static QPixmap symbol(const QString &name, int size, qreal opacity);
};
