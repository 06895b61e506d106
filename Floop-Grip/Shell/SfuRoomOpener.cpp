/*
 * Sets up a room in a fixed order: the manager gets the host's details, then creates or joins a
 * room, then gets its callbacks; the page is built last, from the manager's room ID.
 */
#include "SfuRoomOpener.h"

#include "DraggablePanel.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "SfuRoomWindow.h"

#include <QPointer>

void SfuRoomOpener::open(SfuRoomWindow &window, SfuRoomMode mode, SfuRoomManager *roomManager, AudioRecorder *recorder,
                         CameraManager *cameraManager, const QString &hostName, const QString &hostFullName,
                         const QString &hostAvatar, const std::optional<QString> &joinRoomID)
{
    if (window.bringToFrontIfOpen() || !roomManager)
        return;
    window.handOver(recorder, cameraManager);
    roomManager->hostUsername = hostName;
    roomManager->hostAvatarURL = hostAvatar;
    if (joinRoomID)
        roomManager->joinRoom(*joinRoomID, mode);
    else
        roomManager->createRoom(mode);
    roomManager->onPostRequested = window.postRequestForwarder();
    roomManager->onOpenURLRequested = [](const QString &url) { SfuRoomWindow::openExternalURL(url); };
    QPointer<SfuRoomManager> room(roomManager);
    // The guarded pointer turns this callback into a no-op once the manager is destroyed; a room
    // in any state but waiting or live is left alone.
    window.endLiveRoom = [room] {
        if (room && (room->state() == SfuRoomState::waiting || room->state() == SfuRoomState::live))
            room->endRoom();
    };
    // Without a room ID the page gets an empty string.
    auto *page = new SfuRoomWebView(roomManager->roomID().value_or(QString()), mode, hostName, hostFullName, hostAvatar,
                                    roomManager);
    roomManager->setRoomPanel(window.showPanel(page));
}
