/*
 * Draws a share from 0 to 1 as a filled capsule over a faint track; setProgress() stores the value
 * and schedules the repaint that reads it.
 */
#include "UploadProgressBar.h"

#include "ShellStyle.h"
#include "Theme.h"

#include <QPainter>

UploadProgressBar::UploadProgressBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(3);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UploadProgressBar::setProgress(double progress)
{
    m_progress = qBound(0.0, progress, 1.0);
    update();
}

void UploadProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ShellStyle::alpha(Theme::paper(), 0.08));
    p.drawRoundedRect(QRectF(rect()), 1.5, 1.5);
    p.setBrush(Theme::accentBlue());
    // At a width of 460, a share of 0.5 fills 230.
    p.drawRoundedRect(QRectF(0, 0, width() * m_progress, height()), 1.5, 1.5);
}
