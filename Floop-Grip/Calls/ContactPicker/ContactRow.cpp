/*
 * Turns a chat contact into the look of a picker row. The constructor works that look out once,
 * from the contact and the two flags, hands it to the base row together with the tap handler, and
 * then keeps its own copy of the contact.
 */
#include "ContactRow.h"

#include "ContactPickerLook.h"
#include "Theme.h"

using L = ContactPickerLook;

ContactRow::ContactRow(const FloopContact &contact, bool showCheckmark, bool isSelected, std::function<void()> onTap,
                       QWidget *parent)
    : ContactPickerRow(lookFor(contact, showCheckmark, isSelected), std::move(onTap), parent), m_contact(contact)
{
}

// Runs while the base row is still waiting for its arguments, so it is static and may use only its
// parameters, not members.
ContactPickerRow::Look ContactRow::lookFor(const FloopContact &contact, bool showCheckmark, bool isSelected)
{
    Look look;
    look.background = isSelected ? L::alpha(Theme::accentBlue(), 0.08) : L::alpha(Theme::paper(), 0.03);
    look.border = isSelected ? L::alpha(Theme::accentBlue(), 0.35) : L::alpha(Theme::paper(), 0.06);
    look.ring = L::alpha(Theme::paper(), 0.12);
    look.avatarAddress = contact.pfpUrl;
    look.initialsSource = contact.fullName;
    look.line1 = contact.fullName;
    // A single space keeps the second line, so every row is as tall as the others.
    look.line2 = contact.username.isEmpty() ? QStringLiteral(" ") : QStringLiteral("@") + contact.username;
    // An absent and an empty last message are treated alike: the third line's fields keep their
    // defaults.
    if (contact.lastMessage && !contact.lastMessage->isEmpty()) {
        look.line3 = *contact.lastMessage;
        look.line3Font = L::font(9, QFont::Normal);
        look.line3Color = L::alpha(Theme::paper(), 0.30);
    }
    look.showCheckmark = showCheckmark;
    look.isSelected = isSelected;
    look.trailingSymbol = QStringLiteral("video.fill");
    look.trailingColor = L::alpha(Theme::accentBlue(), 0.70);
    return look;
}
