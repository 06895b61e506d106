#pragma once

// What the contact picker is opened for: a one-to-one call whose link goes to
// one person, or collecting invitees for a group video room or a voice room.
enum class ContactPickerMode {
    oneOnOne,
    groupInvite,
    voiceInvite,
};
