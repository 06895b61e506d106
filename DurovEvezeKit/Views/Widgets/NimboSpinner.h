#pragma once
#include <QColor>
#include <QWidget>

// An indeterminate progress spinner: an arc turning in the given colour.
class NimboSpinner : public QWidget {
    Q_OBJECT
public:
    explicit NimboSpinner(const QColor &color, int diameter = 18, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    int m_diameter;
    int m_angle = 0;
    QTimer *m_timer;
};
