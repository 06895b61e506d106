#pragma once
#include <QAbstractButton>

// The round record control: a white ring with a red disc in it, or a red
// rounded square while it stands for "stop".
class CallOverlayRecordButton : public QAbstractButton {
    Q_OBJECT
public:
    CallOverlayRecordButton(int ringSize, int discSize, double ringOpacity, QWidget *parent = nullptr);

    // Stop look: a `squareSize` square with corner radius 3 in place of the disc.
    void setStopLook(bool stop, int squareSize = 14);
    bool stopLook() const { return m_stop; }

    QSize sizeHint() const override { return QSize(m_ring, m_ring); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_ring;
    int m_disc;
    double m_ringOpacity;
    bool m_stop = false;
    int m_square = 14;
};
