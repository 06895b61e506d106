/*
 * Works out a grid of lines for a given size and strokes them in faint white. The widget's own
 * painting goes through the same static function that other painters can call, so both give the
 * same grid.
 */
#include "GridOverlay.h"

#include "OnboardingStyle.h"

#include <QPainter>

GridOverlay::GridOverlay(QWidget *parent) : QWidget(parent)
{
    // Clicks pass through to the widgets beneath the overlay.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QList<QLineF> GridOverlay::lines(const QSizeF &size)
{
    QList<QLineF> out;
    // Lines start at 0 and stop before the far edge: a width of 120 gives x = 0, 56 and 112, a
    // width of 112 only 0 and 56.
    for (qreal x = 0; x < size.width(); x += spacing)
        out << QLineF(x, 0, x, size.height());
    for (qreal y = 0; y < size.height(); y += spacing)
        out << QLineF(0, y, size.width(), y);
    return out;
}

void GridOverlay::paint(QPainter &painter, const QSizeF &size)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(OnboardingStyle::alpha(Qt::white, 0.35), 0.5));
    for (const QLineF &line : lines(size))
        painter.drawLine(line);
    painter.restore();
}

void GridOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, size());
}
