/*
 * Fills the slots through which AppDelegate builds its popover content and onboarding window
 * without naming their classes. It has to run before applicationDidFinishLaunching, which passes
 * over an empty slot silently: the popover would open blank and a first run would get no
 * onboarding.
 */
#include "AppFactories.h"

#include "ContentView.h"
#include "ContentViewFactory.h"
#include "FloopUploader.h"
#include "OnboardingWindow.h"
#include "OnboardingWindowFactory.h"
#include "NimboWindow.h"
#include "QuickFloopReel.h"
#include "SettingsView.h"

void AppFactories::install()
{
    FloopUploader::setPlaceholderDrawer(&FloopUploader::createThumbnail);
    contentViewFactory() = [](const ContentViewContext &c, QWidget *parent) -> QWidget * {
        ContentView::Services s;
        s.recorder = c.recorder;
        s.uploader = c.uploader;
        s.cameraManager = c.cameraManager;
        s.callManager = c.callManager;
        s.chatManager = c.chatManager;
        s.callWindow = c.callWindow;
        s.account = c.account;
        s.sfuRoomManager = c.sfuRoomManager;
        s.sfuRoomWindow = c.sfuRoomWindow;
        s.nimboManager = c.nimboManager;
        s.updateChecker = c.updateChecker;
        s.quickFloop = c.quickFloop;
        s.quickFloopReel = c.quickFloopReel;
        s.nimboWindow = c.nimboWindow;
        auto *view = new ContentView(s, parent);
        view->showOnboarding = c.showOnboarding;
        view->isPopoverShown = c.isPopoverShown;
        view->closePopover = c.closePopover;
        // Copied out of the context, which is a temporary in createPopover: the settings lambda
        // runs after it is gone and must not capture `c`.
        FloopAccount *account = c.account;
        AudioRecorder *recorder = c.recorder;
        view->makeSettingsView = [account, recorder](QWidget *p, std::function<void()> signOut) -> QWidget * {
            return new SettingsView(account, recorder, std::move(signOut), p);
        };
        return view;
    };
    onboardingWindowFactory() = [](FloopAccount *account, std::function<void()> onComplete) -> QWidget * {
        // Made without a parent: showOnboarding sets delete-on-close, and ~AppDelegate deletes one
        // still open. On null, showOnboarding returns before it touches an earlier window.
        return account ? new OnboardingWindow(*account, std::move(onComplete)) : nullptr;
    };
    onboardingPreparer() = [] { OnboardingWindow::prepare(); };
}
