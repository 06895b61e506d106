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
// Given a height to fit into, it first shrinks its font (down to a floor) until
// the whole text fits there, and only then ends in an ellipsis.
class CallOverlayFittedText : public QLabel {
    Q_OBJECT
public:
    explicit CallOverlayFittedText(int maxLines, QWidget *parent = nullptr);

    // The lines drawn at most, in the font shown now.
    int maxLines() const { return linesAllowed(font()); }
    // The lines the whole text needs at `width` pixels (at least one).
    int linesNeeded(int width) const;
    // Keeps the text within `height` pixels: the font set now shrinks as far
    // as `floorSize` (in the unit it is sized in) before the text is elided.
    void fitInto(int height, qreal floorSize);
    // Hides QLabel::setText: the font that fits follows the text.
    void setText(const QString &text);
    // Part of the text is left out at the current width.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Line {
        int start = 0;
        int length = 0;
        qreal naturalWidth = 0;
    };
    QList<Line> wrap(int width, const QFont &font) const;
    int linesAllowed(const QFont &font) const;
    // The font the text is shown in at `width` pixels of content.
    QFont fontFor(int width) const;
    QFont baseFont() const { return m_fitHeight > 0 ? m_baseFont : font(); }
    void applyFit();

    int m_maxLines;
    int m_fitHeight = 0;
    qreal m_floorSize = 0;
    QFont m_baseFont;
};
