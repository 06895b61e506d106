#pragma once
#include <QPointer>
#include <functional>

class AudioRecorder;
class CallManager;
class CallWindow;
class CameraManager;
class ChatManager;
class FloopAccount;
class FloopUploader;
class NimboManager;
class NimboWindow;
class QWidget;
class QuickFloop;
class QuickFloopReel;
class SfuRoomManager;
class SfuRoomWindow;
class UpdateChecker;

// What the popover's main view is built from: the application's shared objects
// (owned by the application delegate for the whole run; the view only keeps
// plain pointers) and the delegate's actions the view may call.
struct ContentViewContext {
    AudioRecorder *recorder = nullptr;
    FloopUploader *uploader = nullptr;
    CameraManager *cameraManager = nullptr;
    CallManager *callManager = nullptr;
    ChatManager *chatManager = nullptr;
    CallWindow *callWindow = nullptr;
    FloopAccount *account = nullptr;
    SfuRoomManager *sfuRoomManager = nullptr;
    SfuRoomWindow *sfuRoomWindow = nullptr;
    NimboManager *nimboManager = nullptr;
    UpdateChecker *updateChecker = nullptr;
    QuickFloop *quickFloop = nullptr;
    QuickFloopReel *quickFloopReel = nullptr;
    NimboWindow *nimboWindow = nullptr;
    // Opens the first-run window again (after a sign-out).
    std::function<void()> showOnboarding;
    // Whether the popover is open; closes it when it is open.
    std::function<bool()> isPopoverShown;
    std::function<void()> closePopover;
};

// Builds the main view inside `parent` (the popover). Unset: the popover stays an
// empty frame.
using ContentViewFactory = std::function<QWidget *(const ContentViewContext &context, QWidget *parent)>;

// The one factory the application uses; the main view's module fills it.
inline ContentViewFactory &contentViewFactory()
{
    static ContentViewFactory factory;
    return factory;
}
