#pragma once
#include <QImage>
#include <QWidget>

// A movie player's picture without any controls, filling the widget (cut, not
// squeezed). The player hands each picture to showFrame().
class ReelVideoPlayerView : public QWidget {
    Q_OBJECT
public:
    explicit ReelVideoPlayerView(QWidget *parent = nullptr);
    void showFrame(const QImage &frame);
    QImage lastFrame() const { return m_frame; }
    void setCornerRadius(qreal radius) { m_radius = radius; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_frame;
    qreal m_radius = 0;
};
