#pragma once
#include <QColor>
#include <QTimer>
#include <QWidget>

// An indeterminate circular progress indicator; it turns only while on screen.
class DekSpinner : public QWidget {
    Q_OBJECT
public:
    DekSpinner(int diameter, const QColor &color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer m_timer;
    int m_angle = 0;
};
