#pragma once
#include "DekButton.h"

// A chrome-less button over a rounded rectangle filled with a diagonal
// gradient (top-leading to bottom-trailing) and outlined with a hairline.
class NimboGradientButton : public DekButton {
    Q_OBJECT
public:
    NimboGradientButton(const QColor &from, const QColor &to, const QColor &stroke, qreal strokeWidth, qreal radius,
                        QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_from;
    QColor m_to;
    QColor m_stroke;
    qreal m_strokeWidth;
    qreal m_radius;
};
