/*
 * Turns a found platform user into the look of a picker row. The look depends on the user and on
 * three flags, which are read once when the row is constructed; the base row receives the result
 * and the tap handler.
 */
#include "SearchResultRow.h"

#include "ContactPickerLook.h"
#include "Theme.h"

using L = ContactPickerLook;

SearchResultRow::SearchResultRow(const FloopUserResult &user, bool copied, bool showCheckmark, bool isSelected,
                                 std::function<void()> onTap, QWidget *parent)
    : ContactPickerRow(lookFor(user, copied, showCheckmark, isSelected), std::move(onTap), parent), m_user(user)
{
}

ContactPickerRow::Look SearchResultRow::lookFor(const FloopUserResult &user, bool copied, bool showCheckmark,
                                                bool isSelected)
{
    Look look;
    // A user without a full name goes by the username, so "ann" with no name gives "ann" above
    // "@ann", and the initials come from it too.
    const QString name = user.fullName.isEmpty() ? user.username : user.fullName;
    look.background = isSelected ? L::alpha(Theme::accentBlue(), 0.08) : L::alpha(Theme::paper(), 0.02);
    look.border = (isSelected || copied) ? L::alpha(Theme::accentBlue(), 0.40) : L::alpha(Theme::accentBlue(), 0.10);
    look.ring = L::alpha(Theme::accentBlue(), 0.30);
    look.avatarAddress = user.avatarURL;
    look.initialsSource = name;
    look.line1 = name;
    look.line2 = QStringLiteral("@") + user.username;
    // The action text appears only without checkmarks. With them, a copied link reaches the look
    // just through the border and the trailing symbol.
    if (!showCheckmark) {
        look.line3 = copied ? QStringLiteral("LINK COPIED") : QStringLiteral("CALL + COPY LINK");
        look.line3Font = L::font(8, QFont::DemiBold, 1.2);
        look.line3Color = copied ? Theme::accentBlue() : L::alpha(Theme::paper(), 0.30);
    }
    look.showCheckmark = showCheckmark;
    look.isSelected = isSelected;
    look.trailingSymbol = copied ? QStringLiteral("checkmark") : QStringLiteral("link");
    look.trailingColor = copied ? Theme::accentBlue() : L::alpha(Theme::paper(), 0.40);
    return look;
}
