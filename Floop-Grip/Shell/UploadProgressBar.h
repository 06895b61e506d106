#pragma once
#include <QWidget>

// A 3-point capsule track with the filled share of an upload on top.
class UploadProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit UploadProgressBar(QWidget *parent = nullptr);
    void setProgress(double progress);
    double progress() const { return m_progress; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_progress = 0;
};
