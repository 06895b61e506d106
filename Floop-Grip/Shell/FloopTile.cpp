#include "FloopTile.h"

void FloopTile::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    placeCorner();
}

void FloopTile::placeCorner()
{
    if (!m_corner)
        return;
    // 4 in from the trailing edge, 4 down from the top.
    m_corner->move(width() - m_corner->width() - 4, 4);
    m_corner->raise();
}
