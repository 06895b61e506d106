#pragma once
#include <QAbstractButton>
#include <QColor>

class QHBoxLayout;

// A rounded, filled shape holding a row of content (symbol, texts...). It is a
// button so a drawn element always takes the click over the call page; a pill
// that is not a control simply has nothing connected.
class CallOverlayPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit CallOverlayPill(QWidget *parent = nullptr);

    QHBoxLayout *row() const { return m_row; }
    void setFill(const QColor &color, double radius);
    QColor fill() const { return m_fill; }
    // A ring drawn inside the outline (width 0: none).
    void setOutline(const QColor &color, double width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QHBoxLayout *m_row;
    QColor m_fill = Qt::transparent;
    double m_radius = 0;
    QColor m_outline = Qt::transparent;
    double m_outlineWidth = 0;
};
