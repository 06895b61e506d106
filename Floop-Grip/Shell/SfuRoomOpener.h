#pragma once
#include "SfuRoomMode.h"

#include <QString>
#include <optional>

class AudioRecorder;
class CameraManager;
class SfuRoomManager;
class SfuRoomWindow;

// Opens the room panel: a visible panel is only brought to the front;
// otherwise the microphone and camera are handed over, the room is created
// (a new ID) or joined, its page's requests are wired to the presenter, and the
// panel is built around the room page and shown.
class SfuRoomOpener {
public:
    static void open(SfuRoomWindow &window, SfuRoomMode mode, SfuRoomManager *roomManager, AudioRecorder *recorder,
                     CameraManager *cameraManager, const QString &hostName, const QString &hostFullName,
                     const QString &hostAvatar, const std::optional<QString> &joinRoomID);
};
