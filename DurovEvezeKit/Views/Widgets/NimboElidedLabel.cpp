/*
 * Keeps the full text apart from the shortened text on display, and shortens it afresh from the
 * full one on each resize or text change.
 */
#include "NimboElidedLabel.h"

#include <QFontMetrics>

NimboElidedLabel::NimboElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), m_full(text)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored keeps the text's width out of the layout, so the label can shrink and elide.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

void NimboElidedLabel::setFullText(const QString &text)
{
    m_full = text;
    elide();
}

QSize NimboElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void NimboElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void NimboElidedLabel::elide()
{
    const int available = width() - contentsMargins().left() - contentsMargins().right();
    setText(available > 0 ? fontMetrics().elidedText(m_full, Qt::ElideRight, available) : m_full);
}
