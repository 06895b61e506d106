#pragma once
#include <QColor>
#include <QWidget>

class QTimer;

// An indeterminate progress indicator: an arc turning while it is shown.
class CallOverlaySpinner : public QWidget {
    Q_OBJECT
public:
    CallOverlaySpinner(int diameter, const QColor &color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    int m_angle = 0;
    QTimer *m_timer;
};
