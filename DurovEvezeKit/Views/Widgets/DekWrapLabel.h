#pragma once
#include <QColor>
#include <QLabel>

// Selectable plain text that wraps, as wide as its longest line needs up to the
// width it is given, with extra space between lines.
class DekWrapLabel : public QLabel {
    Q_OBJECT
public:
    DekWrapLabel(const QString &text, const QFont &font, const QColor &color, qreal lineSpacing = 0,
                 bool selectable = true, QWidget *parent = nullptr);
    QString plainText() const { return m_plain; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QString m_plain;
};
