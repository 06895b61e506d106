/*
 * Gives the panels their hover cursor and their faded symbols.
 */
#include "ReelStyle.h"

#include "Symbols.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>

void ReelStyle::pointerOnHover(QWidget *widget)
{
    widget->setCursor(Qt::PointingHandCursor);
}

QPixmap ReelStyle::symbol(const QString &name, int size, qreal opacity)
{
    const QPixmap drawn = Symbols::icon(name).pixmap(size, size);
    // The symbol is redrawn on a transparent pixmap because the painter's opacity then scales its
    // alpha, leaving empty areas clear.
    QPixmap faded(drawn.size());
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(opacity);
    p.drawPixmap(0, 0, drawn);
    return faded;
}
