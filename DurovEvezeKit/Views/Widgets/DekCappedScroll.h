#pragma once
#include <QScrollArea>

// A vertical scroll area as tall as its content up to a cap; beyond it, it scrolls.
class DekCappedScroll : public QScrollArea {
    Q_OBJECT
public:
    DekCappedScroll(int maxHeight, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Wrapped content is measured at the width the layout gives, not at the
    // width of its longest line (which would make the box one line high).
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int m_maxHeight;
    int m_lastWidth = -1;
};
