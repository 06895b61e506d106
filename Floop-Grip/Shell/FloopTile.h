#pragma once
#include <QPushButton>

// One tile of the posted-floops grid; keeps its check mark (when picked) at the
// top-trailing corner whatever width the grid gives it.
class FloopTile : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
    void setCorner(QWidget *corner) { m_corner = corner; placeCorner(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCorner();
    QWidget *m_corner = nullptr;
};
