#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPixmap>

// A plain button of the contact picker: an optional symbol and an optional text
// side by side, over an optional rounded fill with a thin outline. No hover
// effect; the whole area is the button.
class ContactPickerButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ContactPickerButton(QWidget *parent = nullptr);

    void setSymbol(const QPixmap &symbol);
    void setLabel(const QString &text, const QFont &font, const QColor &color);
    void setSurface(const QColor &fill, const QColor &stroke, qreal strokeWidth, qreal radius);
    void setSpacing(int spacing);
    void setPadding(int horizontal, int vertical);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize contentSize() const;

    QPixmap m_symbol;
    QFont m_font;
    QColor m_color;
    QColor m_fill = Qt::transparent;
    QColor m_stroke = Qt::transparent;
    qreal m_strokeWidth = 0;
    qreal m_radius = 0;
    int m_spacing = 5;
    int m_padH = 0;
    int m_padV = 0;
};
