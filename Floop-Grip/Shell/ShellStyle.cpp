#include "ShellStyle.h"

#include "Symbols.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>

QString ShellStyle::motifEmoji() { return QStringLiteral("\U0001F41F"); }
QString ShellStyle::agentEmoji() { return QStringLiteral("\U0001F916"); }

QFont ShellStyle::font(double pixelSize, QFont::Weight weight, double letterSpacing)
{
    QFont f;
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(weight);
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

QFont ShellStyle::monoFont(double pixelSize, QFont::Weight weight)
{
    QFont f = font(pixelSize, weight);
    f.setStyleHint(QFont::Monospace);
    f.setFamily(QStringLiteral("monospace"));
    return f;
}

QColor ShellStyle::alpha(const QColor &color, double opacity)
{
    QColor c = color;
    c.setAlphaF(opacity);
    return c;
}

QString ShellStyle::css(const QColor &color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

QPixmap ShellStyle::symbol(const QString &name, int pixelSize, const QColor &color)
{
    const qreal dpr = 2.0;
    QPixmap base = Symbols::icon(name).pixmap(QSize(pixelSize, pixelSize) * dpr);
    QImage img = base.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
    p.end();
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(dpr);
    return out;
}

QLabel *ShellStyle::label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    setLabelColor(l, color);
    return l;
}

void ShellStyle::setLabelColor(QLabel *label, const QColor &color)
{
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(css(color)));
}

QPixmap ShellStyle::greyEmoji(const QString &emoji, int pixelSize, double brighten)
{
    const int side = qRound(pixelSize * 1.5);
    QImage img(side * 2, side * 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setFont(font(pixelSize * 2));
        p.drawText(img.rect(), Qt::AlignCenter, emoji);
    }
    for (int y = 0; y < img.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int a = qAlpha(line[x]);
            if (!a)
                continue;
            const int grey = qGray(line[x]);
            const int lifted = qMin(a, grey + int(brighten * a));
            line[x] = qRgba(lifted, lifted, lifted, a);
        }
    }
    QPixmap out = QPixmap::fromImage(img);
    out.setDevicePixelRatio(2.0);
    return out;
}
