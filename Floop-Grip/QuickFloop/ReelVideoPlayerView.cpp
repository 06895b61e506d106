/*
 * Keeps the latest picture and paints it centred, clipped to the rounded corners, or black before
 * the first one.
 */
#include "ReelVideoPlayerView.h"

#include <QPainter>
#include <QPainterPath>

ReelVideoPlayerView::ReelVideoPlayerView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ReelVideoPlayerView::showFrame(const QImage &frame)
{
    // An empty picture is dropped, so the last good one stays visible.
    if (frame.isNull())
        return;
    m_frame = frame;
    update();
}

void ReelVideoPlayerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.setClipPath(clip);
    if (m_frame.isNull()) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 1920x1080 picture in a 300x300 widget grows to about 533x300 and starts at x = -117,
    // losing both sides equally.
    const QSizeF filled = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(), filled.height());
    p.drawImage(target, m_frame);
}
