#pragma once
#include "OnboardingStep.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class EditorialBackdrop;
class FloopAccount;
class QAbstractAnimation;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

// The onboarding's container: the backdrop, the header (masthead, step counter,
// back button) and one step view at a time. It alone decides the flow: every
// step gets an `onNext` that moves to the following step, and the last one's
// finish marks onboarding complete before `onComplete` runs.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 520;
    static constexpr int height = 720;
    static constexpr int backdropFadeMs = 600;
    static constexpr int stepTransitionMs = 350;

    OnboardingView(FloopAccount &account, std::function<void()> onComplete, QWidget *parent = nullptr);

    OnboardingStep step() const { return m_step; }
    void setStep(OnboardingStep step);
    QWidget *stepView() const { return m_stepView; }
    EditorialBackdrop *backdrop() const { return m_backdrop; }
    // Whether a step change is still animating (the backdrop's fade or the new
    // step's rise): until it ends, the step is not where it comes to rest.
    bool inTransition() const;

    std::function<void()> onComplete;

signals:
    // The last step change came to rest.
    void transitionFinished();

protected:
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void goBack();
    void advance();
    void finish();
    QWidget *buildStep(OnboardingStep step);
    void refreshHeader();
    void endOfAnimation();

    FloopAccount &m_account;
    OnboardingStep m_step = OnboardingStep::welcome;
    EditorialBackdrop *m_backdrop;
    QPropertyAnimation *m_backdropFade;
    QPointer<QAbstractAnimation> m_rise;
    QWidget *m_headerControls;
    QLabel *m_counter;
    QPushButton *m_back;
    QWidget *m_content;
    QHBoxLayout *m_contentLayout;
    QPointer<QWidget> m_stepView;
};
