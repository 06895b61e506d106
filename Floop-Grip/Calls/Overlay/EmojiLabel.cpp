/*
 * Paints the label's text through EmojiText instead of QLabel's own drawing, while QLabel still
 * supplies the text, alignment and font.
 */
#include "EmojiLabel.h"

#include "EmojiText.h"

#include <QPainter>

EmojiLabel::EmojiLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

void EmojiLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    EmojiText::draw(&p, contentsRect(), alignment(), text(), font());
}
