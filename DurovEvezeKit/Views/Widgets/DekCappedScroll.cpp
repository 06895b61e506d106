/*
 * Sizes a scroll area to its content until a maximum height, after which the vertical bar appears.
 * Layouts take the height from heightForWidth when the content wraps and from sizeHint otherwise;
 * a new viewport width makes them ask again.
 */
#include "DekCappedScroll.h"

#include "DekLook.h"

#include <QResizeEvent>
#include <algorithm>

DekCappedScroll::DekCappedScroll(int maxHeight, QWidget *parent) : QScrollArea(parent), m_maxHeight(maxHeight)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    DekLook::clearBackground(this);
    DekLook::clearBackground(viewport());
}

QSize DekCappedScroll::sizeHint() const
{
    const QWidget *content = widget();
    if (!content)
        return {0, 0};
    const int w = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int h = content->hasHeightForWidth() ? content->heightForWidth(w) : content->sizeHint().height();
    return {content->sizeHint().width(), qMin(m_maxHeight, h)};
}

bool DekCappedScroll::hasHeightForWidth() const { return widget() && widget()->hasHeightForWidth(); }

int DekCappedScroll::heightForWidth(int width) const
{
    const QWidget *content = widget();
    if (!content)
        return 0;
    const int inner = std::max(1, width - 2 * frameWidth());
    // With a cap of 300 and no frame, content 480 high gives 300 and content 120 high gives 120.
    return std::min(m_maxHeight, content->heightForWidth(inner) + 2 * frameWidth());
}

QSize DekCappedScroll::minimumSizeHint() const { return {0, sizeHint().height()}; }

void DekCappedScroll::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // A change of height alone is ignored, because the hints depend on the width; reacting to it
    // would only cause further layout passes.
    if (viewport()->width() != m_lastWidth) {
        m_lastWidth = viewport()->width();
        updateGeometry();
    }
}
