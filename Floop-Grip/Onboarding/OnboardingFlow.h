#pragma once
#include "OnboardingStep.h"

#include <QList>
#include <QString>
#include <optional>

// Which step follows which, where the back button leads, and what the header
// shows on each step. The container alone decides the flow from this table.
class OnboardingFlow {
public:
    static const QList<OnboardingStep> &allSteps();
    // The step after `step`; none after `done` (finishing takes over there).
    static std::optional<OnboardingStep> next(OnboardingStep step);
    // The back button's target; none on `welcome` and `done`.
    static std::optional<OnboardingStep> back(OnboardingStep step);
    // The counter ("1 / 7"...) and the back button show on every other step.
    static bool showsCounter(OnboardingStep step);
    static QString counterText(OnboardingStep step);
    static double backdropOpacity(OnboardingStep step);
};
