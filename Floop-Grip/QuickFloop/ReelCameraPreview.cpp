/*
 * Keeps the newest frame of a capture source and paints it scaled to cover the widget. Frames
 * arrive by queued signal, so storing and repainting happen in the widget's own thread wherever
 * capture runs.
 */
#include "ReelCameraPreview.h"

#include "ReelCaptureSource.h"

#include <QPainter>
#include <QPainterPath>

ReelCameraPreview::ReelCameraPreview(ReelCaptureSource *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (session)
        connect(session, &ReelCaptureSource::videoFrame, this, [this](const QImage &frame, qint64) {
            m_frame = frame;
            update();
        }, Qt::QueuedConnection);
}

void ReelCameraPreview::setFlipped(bool flipped)
{
    m_flipped = flipped;
    update();
}

void ReelCameraPreview::paintEvent(QPaintEvent *)
{
    if (m_frame.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    p.setClipPath(clip);
    if (m_flipped) {
        // x becomes width - x, so the picture stays inside the widget; m_frame itself is left
        // unflipped.
        p.translate(width(), 0);
        p.scale(-1, 1);
    }
    // A 1280x720 frame in a 200x200 widget is drawn about 356x200 from x = -78; the clip hides the
    // overhang.
    const QSizeF filled = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(), filled.height());
    p.drawImage(target, m_frame);
}
