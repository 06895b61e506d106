#pragma once
#include <QWidget>

class QVariantAnimation;

// A thin capsule track with a filled capsule over it whose width follows a share
// from 0 to 1, easing out to each new value.
class NimboProgressTrack : public QWidget {
    Q_OBJECT
public:
    NimboProgressTrack(const QColor &track, const QColor &fill, int height, QWidget *parent = nullptr);
    double value() const { return m_target; }
    double shown() const { return m_shown; }
    void setValue(double value);
    QSize sizeHint() const override { return {100, m_height}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_track;
    QColor m_fill;
    int m_height;
    double m_target = 0;
    double m_shown = 0;
    QVariantAnimation *m_animation;
};
