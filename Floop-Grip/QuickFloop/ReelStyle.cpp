#include "ReelStyle.h"

#include "HudCard.h"
#include "Symbols.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

QLabel *ReelStyle::caption(const QString &text, qreal kerning, qreal opacity, QWidget *parent)
{
    return HudCard::label(text, HudCard::hudFont(8, QFont::DemiBold, kerning), opacity, parent);
}

void ReelStyle::pointerOnHover(QWidget *widget)
{
    widget->setCursor(Qt::PointingHandCursor);
}

QPixmap ReelStyle::symbol(const QString &name, int size, qreal opacity)
{
    const QPixmap drawn = Symbols::icon(name).pixmap(size, size);
    QPixmap faded(drawn.size());
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(opacity);
    p.drawPixmap(0, 0, drawn);
    return faded;
}
