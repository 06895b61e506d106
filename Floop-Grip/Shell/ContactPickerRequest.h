#pragma once
#include "ContactPickerMode.h"
#include "InviteRecipient.h"

#include <QList>
#include <QString>
#include <functional>

// What the main view hands to the contact picker it shows over the Home page:
// the kind of picker, the access token and the three closures the picker calls.
struct ContactPickerRequest {
    using Mode = ContactPickerMode;
    using Recipient = InviteRecipient;

    Mode mode = Mode::oneOnOne;
    QString password;
    std::function<void(const QList<Recipient> &)> onConfirmInvite; // empty for oneOnOne
    std::function<void()> onCopyLinkOnly;                          // empty for oneOnOne
    std::function<void()> onDismiss;
};
