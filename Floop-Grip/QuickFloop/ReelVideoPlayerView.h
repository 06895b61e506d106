#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <QMediaPlayer>
class QVideoFrame;
class QVideoSink;

// A movie player's picture without any controls, filling the widget (cut, not
// squeezed).
class ReelVideoPlayerView : public QWidget {
    Q_OBJECT
public:
    explicit ReelVideoPlayerView(QMediaPlayer *player, QWidget *parent = nullptr);
    void setPlayer(QMediaPlayer *player);
    QMediaPlayer *player() const { return m_player; }
    QImage lastFrame() const { return m_frame; }
    void setCornerRadius(qreal radius) { m_radius = radius; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void onFrame(const QVideoFrame &frame);
    QPointer<QMediaPlayer> m_player;
    QVideoSink *m_sink = nullptr;
    QImage m_frame;
    qreal m_radius = 0;
};
