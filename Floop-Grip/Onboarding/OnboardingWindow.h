#pragma once
#include <QWidget>
#include <functional>

class FloopAccount;
class OnboardingView;

// The first-run window (520 by 720, fixed, no minimise button) hosting the
// onboarding. It does not show itself: the opener shows and raises it, keeps
// it, and in `onComplete` (called from the event loop after onboarding was
// marked complete) closes and drops it; deleting the window there is safe. Closing it early only hides it; nothing is marked complete.
class OnboardingWindow : public QWidget {
    Q_OBJECT
public:
    OnboardingWindow(FloopAccount &account, std::function<void()> onComplete, QWidget *parent = nullptr);
    OnboardingView *view() const { return m_view; }
    // Starts decoding the window's backdrop photograph on a thread of its own,
    // for the next window to take instead of decoding it itself.
    static void prepare();

private:
    OnboardingView *m_view;
};
