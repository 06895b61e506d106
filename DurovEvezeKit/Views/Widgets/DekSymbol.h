/*
 * Declares a label that keeps a symbol's name, size and colour so that it can redraw itself.
 */
#pragma once
#include <QColor>
#include <QLabel>
#include <QPixmap>

// A named symbol drawn at a size in one colour.
class DekSymbol : public QLabel {
    Q_OBJECT
public:
    DekSymbol(const QString &name, qreal size, const QColor &color, QWidget *parent = nullptr);
    void setSymbol(const QString &name, const QColor &color);
    QString symbolName() const { return m_name; }
    QColor color() const { return m_color; }

    static QPixmap pixmap(const QString &name, qreal size, const QColor &color, qreal devicePixelRatio);

private:
    // Rebuilds the label's pixmap from the stored fields; call it after changing one of them.
    void render();
    QString m_name;
    qreal m_size;
    QColor m_color;
};
