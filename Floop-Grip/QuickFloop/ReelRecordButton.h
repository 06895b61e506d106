#pragma once
#include <QAbstractButton>

// The reel's round record button: a light ring around a red disc, or around a
// red rounded square while recording. Only the circle takes clicks.
class ReelRecordButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ReelRecordButton(QWidget *parent = nullptr);
    void setRecording(bool recording);
    bool isRecording() const { return m_recording; }
    QSize sizeHint() const override { return QSize(62, 62); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    bool m_recording = false;
};
