#pragma once
#include <QFont>
#include <QWidget>

class QLabel;
class QPushButton;

// The dark glass card every heads-up view sits on: a rounded rectangle with a
// dark translucent fill, a faint diagonal sheen and a thin light rim.
class HudCard : public QWidget {
    Q_OBJECT
public:
    explicit HudCard(QWidget *parent = nullptr, qreal cornerRadius = 28);

    // A system font of the given pixel size, weight and letter spacing.
    static QFont hudFont(int pixelSize, QFont::Weight weight, qreal kerning = 0, bool monospace = false);
    // A label in white at the given opacity.
    static QLabel *label(const QString &text, const QFont &font, qreal opacity, QWidget *parent);
    // A flat text button with the pointing-hand cursor.
    static QPushButton *textButton(const QString &text, const QFont &font, const QString &style, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius;
};
