#pragma once
#include <QColor>
#include <QWidget>

// Text that wraps onto at most `maxLines` lines; the last one ends in an
// ellipsis when the text needs more. Line feeds start new lines.
class DekClampedText : public QWidget {
    Q_OBJECT
public:
    DekClampedText(const QString &text, const QFont &font, const QColor &color, int maxLines,
                   QWidget *parent = nullptr);
    void setText(const QString &text);
    void setColor(const QColor &color);
    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    // The lines as drawn at a width.
    QStringList visibleLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
    int m_maxLines;
};
