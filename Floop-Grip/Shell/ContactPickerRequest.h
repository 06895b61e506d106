#pragma once
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// What the main view hands to the contact picker it shows over the Home page:
// the kind of picker, the access token and the three closures the picker calls.
struct ContactPickerRequest {
    enum class Mode { oneOnOne, groupInvite, voiceInvite };
    // One person chosen in the picker; `roomId` is the chat shared with a chat
    // contact, none for a person found by search.
    struct Recipient {
        QString userId;
        QString displayName;
        std::optional<QString> roomId;
    };

    Mode mode = Mode::oneOnOne;
    QString password;
    std::function<void(const QList<Recipient> &)> onConfirmInvite; // empty for oneOnOne
    std::function<void()> onCopyLinkOnly;                          // empty for oneOnOne
    std::function<void()> onDismiss;
};
