#pragma once
#include <QLabel>
#include <QList>

class QTextLayout;

// A text of the call overlay that takes the width its row gives it: it wraps
// at word boundaries (a word longer than a line breaks inside) into at most
// `maxLines` lines, and only a text longer than that ends in an ellipsis (the
// whole text is then its tool tip); with one line it does not wrap. It asks
// for the width of its text on one line, so a pill around it grows as wide as
// the row allows before it wraps, instead of wrapping narrow and tall.
class CallOverlayFittedText : public QLabel {
    Q_OBJECT
public:
    explicit CallOverlayFittedText(int maxLines, QWidget *parent = nullptr);

    int maxLines() const { return m_maxLines; }
    // The lines the whole text needs at `width` pixels (at least one).
    int linesNeeded(int width) const;
    // Part of the text is left out at the current width.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Line {
        int start = 0;
        int length = 0;
        qreal naturalWidth = 0;
    };
    QList<Line> wrap(int width) const;

    int m_maxLines;
};
