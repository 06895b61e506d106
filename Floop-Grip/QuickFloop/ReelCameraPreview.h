#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>

class ReelCaptureSource;

// The live picture of a capture session, filling the widget (cut, not
// squeezed) inside a rounded frame; optionally flipped left to right.
class ReelCameraPreview : public QWidget {
    Q_OBJECT
public:
    explicit ReelCameraPreview(ReelCaptureSource *session, QWidget *parent = nullptr);
    void setFlipped(bool flipped);
    bool isFlipped() const { return m_flipped; }
    void setCornerRadius(qreal radius) { m_radius = radius; }
    // The last picture the session delivered (null before the first).
    QImage lastFrame() const { return m_frame; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<ReelCaptureSource> m_session;
    QImage m_frame;
    bool m_flipped = false;
    qreal m_radius = 16;
};
