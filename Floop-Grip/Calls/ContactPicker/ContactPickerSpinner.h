#pragma once
#include <QColor>
#include <QWidget>

class QTimer;

// An indeterminate circular progress indicator: an arc turning while shown.
class ContactPickerSpinner : public QWidget {
    Q_OBJECT
public:
    ContactPickerSpinner(int diameter, const QColor &color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer *m_timer;
    int m_angle = 0;
};
