#pragma once
#include <QLabel>

// A one-line plain-text label whose emoji are drawn in colour (see EmojiText),
// for names and messages. It draws its text whole: the caller fits it first
// (EmojiText::elided measures as it is drawn).
class EmojiLabel : public QLabel {
public:
    explicit EmojiLabel(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
