/*
 * Declares the row for one chat contact, whose look comes from a static function and can therefore
 * be computed without building a widget.
 */
#pragma once
#include "ContactPickerRow.h"
#include "FloopContact.h"

// A chat contact in the contact picker.
class ContactRow : public ContactPickerRow {
    Q_OBJECT
public:
    ContactRow(const FloopContact &contact, bool showCheckmark, bool isSelected, std::function<void()> onTap,
               QWidget *parent = nullptr);

    const FloopContact &contact() const { return m_contact; }

    static Look lookFor(const FloopContact &contact, bool showCheckmark, bool isSelected);

private:
    FloopContact m_contact;
};
