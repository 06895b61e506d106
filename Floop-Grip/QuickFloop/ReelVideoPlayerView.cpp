#include "ReelVideoPlayerView.h"

#include <QMediaPlayer>
#include <QPainter>
#include <QPainterPath>
#include <QVideoFrame>
#include <QVideoSink>

ReelVideoPlayerView::ReelVideoPlayerView(QMediaPlayer *player, QWidget *parent)
    : QWidget(parent), m_sink(new QVideoSink(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &ReelVideoPlayerView::onFrame);
    setPlayer(player);
}

void ReelVideoPlayerView::setPlayer(QMediaPlayer *player)
{
    if (m_player == player)
        return;
    if (m_player && m_player->videoSink() == m_sink)
        m_player->setVideoSink(nullptr);
    m_player = player;
    if (player)
        player->setVideoSink(m_sink);
}

void ReelVideoPlayerView::onFrame(const QVideoFrame &frame)
{
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    m_frame = image;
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
    const QSizeF filled = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(), filled.height());
    p.drawImage(target, m_frame);
}
