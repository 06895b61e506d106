/*
 * Paints a sidebar tab entirely by itself: the setters and focus handlers only change flags and
 * ask for a repaint when a flag really changes, and paintEvent() reads them. Selection decides the
 * colour of label and symbol, while the focus ring depends on keyboard focus alone, so either can
 * show without the other.
 */
#include "SidebarButton.h"

#include "ShellStyle.h"
#include "Theme.h"

#include <QFocusEvent>
#include <QPainter>

SidebarButton::SidebarButton(const QString &symbol, const QString &emoji, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_emoji(emoji)
    , m_label(label)
{
    // The base class gets the text too, although painting uses m_label; Qt's accessibility support
    // reads it from there.
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(75);
}

void SidebarButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

QColor SidebarButton::labelColor() const { return m_selected ? Theme::accentBlue() : Theme::silver(); }

// 6 above, picture frame 34, spacing 2, label line, 6 below.
QSize SidebarButton::sizeHint() const { return {75, 6 + 34 + 2 + 14 + 6}; }

void SidebarButton::focusInEvent(QFocusEvent *event)
{
    // Only focus that came from the keyboard is marked: the first button gets
    // the focus when the window is activated, just after its first frame, and
    // that must cost no second frame.
    const bool keyboard = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason
                          || event->reason() == Qt::ShortcutFocusReason;
    if (keyboard && !m_focusMark) {
        m_focusMark = true;
        update();
    }
}

void SidebarButton::focusOutEvent(QFocusEvent *)
{
    if (m_focusMark) {
        m_focusMark = false;
        update();
    }
}

void SidebarButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = labelColor();
    const QRect picture(2, 6, 75, 34);
    // When both are given, the emoji wins and the symbol is not drawn.
    if (!m_emoji.isEmpty()) {
        p.setFont(ShellStyle::font(20));
        p.setPen(Qt::white);
        p.drawText(picture, Qt::AlignCenter, m_emoji);
    } else if (!m_symbol.isEmpty()) {
        const QPixmap pm = ShellStyle::symbol(m_symbol, 16, color);
        // The centre is (39, 22), so the 16 pixel symbol starts at (32, 15).
        p.drawPixmap(picture.center().x() - 8 + 1, picture.center().y() - 8 + 1, pm);
    }
    p.setFont(ShellStyle::font(11, QFont::DemiBold));
    p.setPen(color);
    // bottom() is the last row inside the frame, 39, so the label starts at 42, which is 6 + 34 +
    // 2 as in sizeHint().
    p.drawText(QRect(2, picture.bottom() + 3, 75, 14), Qt::AlignCenter, m_label);
    if (m_focusMark) {
        QColor ring = Theme::accentBlue();
        ring.setAlphaF(0.6f);
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(4.5, 2.5, -3.5, -2.5), 8, 8);
    }
}
