#pragma once
#include <QWidget>

// One line of text that never wraps and is cut at the end with an ellipsis
// when it does not fit.
class ContactPickerLine : public QWidget {
    Q_OBJECT
public:
    ContactPickerLine(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
};
