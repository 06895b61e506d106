/*
 * Declares the row for one found user, which carries a copied state besides the selection; both
 * are taken at construction and this class declares no setter for them.
 */
#pragma once
#include "ContactPickerRow.h"
#include "FloopUserResult.h"

// A platform user found by the contact picker's search.
class SearchResultRow : public ContactPickerRow {
    Q_OBJECT
public:
    SearchResultRow(const FloopUserResult &user, bool copied, bool showCheckmark, bool isSelected,
                    std::function<void()> onTap, QWidget *parent = nullptr);

    const FloopUserResult &user() const { return m_user; }

    static Look lookFor(const FloopUserResult &user, bool copied, bool showCheckmark, bool isSelected);

private:
    FloopUserResult m_user;
};
