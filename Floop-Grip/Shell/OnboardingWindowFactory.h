#pragma once
#include <functional>

class FloopAccount;
class QWidget;

// Builds the first-run window for the shared account. `onComplete` is called
// after the account was marked onboarded; the application then closes and
// drops the window. Unset: there is no first-run window and nothing opens.
using OnboardingWindowFactory = std::function<QWidget *(FloopAccount *account, std::function<void()> onComplete)>;

inline OnboardingWindowFactory &onboardingWindowFactory()
{
    static OnboardingWindowFactory factory;
    return factory;
}

// Starts, ahead of the first-run window, what building it would otherwise
// wait for, so that work runs beside the rest of the launch. Unset: nothing.
using OnboardingPreparer = std::function<void()>;

inline OnboardingPreparer &onboardingPreparer()
{
    static OnboardingPreparer prepare;
    return prepare;
}
