#pragma once
#include "DekBox.h"

#include <QAbstractButton>

class QHBoxLayout;

// A button with no chrome of its own: its face is whatever its row holds, over
// an optional shape. The whole face takes the tap.
class DekButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit DekButton(QWidget *parent = nullptr);
    void setBoxStyle(const DekBox::Style &style);
    QHBoxLayout *row() const { return m_row; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    QHBoxLayout *m_row;
    DekBox::Style m_style;
};
