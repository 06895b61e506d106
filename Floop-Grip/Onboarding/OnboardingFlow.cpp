/*
 * Answers questions about the order of the steps from one fixed list, keeping no state of its own.
 */
#include "OnboardingFlow.h"

const QList<OnboardingStep> &OnboardingFlow::allSteps()
{
    static const QList<OnboardingStep> steps{OnboardingStep::welcome, OnboardingStep::connect, OnboardingStep::profile,
                                             OnboardingStep::friends, OnboardingStep::mic,     OnboardingStep::camera,
                                             OnboardingStep::done};
    return steps;
}

std::optional<OnboardingStep> OnboardingFlow::next(OnboardingStep step)
{
    const auto &all = allSteps();
    // Neighbours are found by position, not by raw value, because the values have a gap: friends
    // is 3 and mic is 5.
    const qsizetype i = all.indexOf(step);
    if (i < 0 || i + 1 >= all.size())
        return std::nullopt;
    return all[i + 1];
}

std::optional<OnboardingStep> OnboardingFlow::back(OnboardingStep step)
{
    if (!showsCounter(step))
        return std::nullopt;
    const auto &all = allSteps();
    // The counter test has already ruled out welcome, the first entry, so the index is at least 1
    // here.
    return all[all.indexOf(step) - 1];
}

bool OnboardingFlow::showsCounter(OnboardingStep step)
{
    return step != OnboardingStep::welcome && step != OnboardingStep::done;
}

QString OnboardingFlow::counterText(OnboardingStep step)
{
    return QString::number(static_cast<long long>(step)) + QStringLiteral(" / 7");
}

double OnboardingFlow::backdropOpacity(OnboardingStep step) { return showsCounter(step) ? 0.35 : 1.0; }
