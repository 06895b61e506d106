#pragma once
#include <QColor>
#include <QWidget>

// A rounded surface of the contact picker: a fill and a thin outline along a
// rounded rectangle (a capsule or circle when the radius is negative).
class ContactPickerBox : public QWidget {
    Q_OBJECT
public:
    explicit ContactPickerBox(QWidget *parent = nullptr);

    void setFill(const QColor &fill);
    void setStroke(const QColor &stroke, qreal width);
    void setRadius(qreal radius);

    // The shape's outline inside `rect` for any painter that draws one.
    static void paintShape(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill,
                           const QColor &stroke, qreal strokeWidth);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill = Qt::transparent;
    QColor m_stroke = Qt::transparent;
    qreal m_strokeWidth = 0;
    qreal m_radius = 0;
};
