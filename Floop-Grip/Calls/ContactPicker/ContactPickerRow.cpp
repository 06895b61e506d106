/*
 * Lays out one tile from a Look: avatar, text lines and trailing mark, with the background painted
 * by ContactPickerBox. The constructor turns the Look into child widgets once, and the kept copy
 * later serves paintEvent() and trailingMark(). A click anywhere on the row reaches the button
 * itself, whose clicked signal runs the callback given at construction.
 */
#include "ContactPickerRow.h"

#include "ContactAvatar.h"
#include "ContactPickerBox.h"
#include "ContactPickerLine.h"
#include "ContactPickerLook.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using L = ContactPickerLook;

ContactPickerRow::ContactPickerRow(const Look &look, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), m_look(look), m_onTap(std::move(onTap))
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An empty std::function throws when called, so a row built without a tap action has to be
    // tested here.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onTap)
            m_onTap();
    });

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(9, 7, 9, 7);
    row->setSpacing(10);

    m_avatar = new ContactAvatar(look.avatarAddress, look.initialsSource, look.ring, this);
    row->addWidget(m_avatar, 0, Qt::AlignVCenter);

    auto *block = new QVBoxLayout;
    block->setSpacing(1);
    block->setContentsMargins(0, 0, 0, 0);
    m_lines[0] = new ContactPickerLine(look.line1, L::font(11, QFont::Medium), Theme::paper(), this);
    m_lines[1] = new ContactPickerLine(look.line2, L::font(9, QFont::Normal), L::alpha(Theme::paper(), 0.45), this);
    block->addWidget(m_lines[0]);
    block->addWidget(m_lines[1]);
    // The third line is built only when the Look has a value for it; otherwise m_lines[2] stays
    // null, which the naming loop and line() both allow for.
    if (look.line3) {
        m_lines[2] = new ContactPickerLine(*look.line3, look.line3Font, look.line3Color, this);
        block->addWidget(m_lines[2]);
    }
    for (ContactPickerLine *l : m_lines) {
        if (l)
            l->setObjectName(QStringLiteral("line%1").arg(l == m_lines[0] ? 1 : l == m_lines[1] ? 2 : 3));
    }
    // The name block takes the room the trailing mark leaves; long lines are cut.
    row->addLayout(block, 1);

    auto *trailing = new QLabel(this);
    trailing->setObjectName(QStringLiteral("trailing"));
    trailing->setAttribute(Qt::WA_TranslucentBackground);
    if (look.showCheckmark)
        trailing->setPixmap(L::selectionCircle(look.isSelected));
    else
        trailing->setPixmap(L::symbol(look.trailingSymbol, 10, look.trailingColor));
    row->addWidget(trailing, 0, Qt::AlignVCenter);

    // The row is one button: its parts never take the click.
    for (QWidget *child : findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

ContactPickerLine *ContactPickerRow::line(int number) const
{
    // The range is checked before the array is indexed, so 0 or 4 gives nullptr, while 2 reads
    // m_lines[1].
    return number >= 1 && number <= 3 ? m_lines[number - 1] : nullptr;
}

QString ContactPickerRow::trailingMark() const
{
    // Answers from the stored Look by the same choice the constructor made for the pixmap, so the
    // two cases must be kept in step.
    if (m_look.showCheckmark)
        return m_look.isSelected ? QStringLiteral("selected") : QStringLiteral("unselected");
    return m_look.trailingSymbol;
}

void ContactPickerRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    ContactPickerBox::paintShape(p, QRectF(rect()), 8, m_look.background, m_look.border, 0.5);
}
