#pragma once
#include <QColor>
#include <QTimer>
#include <QWidget>

// A small spinning arc that turns only while it is visible.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(const QColor &colour, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    QColor m_colour;
    QTimer m_timer;
    int m_angle = 0;
};
