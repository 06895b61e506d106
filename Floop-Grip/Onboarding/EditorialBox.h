#pragma once
#include <QWidget>

// The rounded input box of the onboarding: a faint paper fill under a thin
// paper outline. Children go in its layout.
class EditorialBox : public QWidget {
    Q_OBJECT
public:
    explicit EditorialBox(QWidget *parent = nullptr, qreal radius = 10, qreal fill = 0.04, qreal stroke = 0.12);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    qreal m_radius;
    qreal m_fill;
    qreal m_stroke;
};
