// The builders of the screens the hub shows in place of its content: the
// setup wizard and the run-on-a-floop screen.
#include "NimboOnboardingView.h"
#include "NimboTriggerView.h"
#include "NimboView.h"

NimboView::TriggerViewFactory NimboView::defaultTriggerViewFactory()
{
    return [](NimboManager *manager, std::function<void()> onBack) -> QWidget * {
        return new NimboTriggerView(manager, std::move(onBack));
    };
}

NimboView::OnboardingViewFactory NimboView::defaultOnboardingViewFactory()
{
    return [](NimboManager *manager, const QString &username, const QString &token) -> QWidget * {
        return new NimboOnboardingView(manager, username, token);
    };
}
