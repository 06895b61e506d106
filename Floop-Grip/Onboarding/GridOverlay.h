#pragma once
#include <QLineF>
#include <QList>
#include <QSizeF>
#include <QWidget>

class QPainter;

// Thin white lines every 56 pixels, across and down.
class GridOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal spacing = 56;
    explicit GridOverlay(QWidget *parent = nullptr);
    static QList<QLineF> lines(const QSizeF &size);
    // Strokes every line on its own, at the painter's current opacity.
    static void paint(QPainter &painter, const QSizeF &size);

protected:
    void paintEvent(QPaintEvent *) override;
};
