/*
 * Pairs a widget that owns a style with a static painter that needs no DekBox, so other widgets
 * can draw the same shapes. A default style is fully transparent and draws nothing.
 */
#pragma once
#include <QColor>
#include <QWidget>

class QPainter;

// A plain container drawn as a filled and outlined shape; its layout holds the content.
class DekBox : public QWidget {
    Q_OBJECT
public:
    enum class Shape { rectangle, rounded, capsule, circle };
    struct Style {
        QColor fill = Qt::transparent;
        QColor stroke = Qt::transparent;
        qreal strokeWidth = 0;
        // Read for the rounded shape only; capsule derives its radius from the shorter side.
        qreal radius = 0;
        Shape shape = Shape::rounded;
    };

    explicit DekBox(QWidget *parent = nullptr);
    explicit DekBox(const Style &style, QWidget *parent = nullptr);
    const Style &boxStyle() const { return m_style; }
    void setBoxStyle(const Style &style);

    static void paint(QPainter &painter, const QRectF &rect, const Style &style);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Style m_style;
};
