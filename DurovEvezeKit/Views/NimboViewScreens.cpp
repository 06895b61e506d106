// The builders of the screens the hub shows in place of its content: the
// setup wizard and the run-on-a-floop screen. Until their views are part of
// this module the hub leaves those areas empty.
#include "NimboView.h"

NimboView::TriggerViewFactory NimboView::defaultTriggerViewFactory() { return {}; }

NimboView::OnboardingViewFactory NimboView::defaultOnboardingViewFactory() { return {}; }
