#pragma once
#include <QColor>
#include <QLabel>
#include <QList>
#include <QPixmap>

// The agent emoji drawn without colour, brightened, with soft glows behind it.
class NimboGlowEmoji : public QLabel {
    Q_OBJECT
public:
    struct Glow {
        QColor color;
        qreal radius = 0;
    };
    NimboGlowEmoji(qreal size, qreal brightness, const QList<Glow> &glows, QWidget *parent = nullptr);

    // The glyph with the glows around it; the margin leaves room for the widest glow.
    static QPixmap render(qreal size, qreal brightness, const QList<Glow> &glows, qreal devicePixelRatio);
};
