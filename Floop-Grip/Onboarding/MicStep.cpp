/*
 * Supplies the microphone's wording and media kind to the shared permission step, which does the
 * rest.
 */
#include "MicStep.h"

namespace {
PermissionStep::Texts micTexts()
{
    // The "05" is fixed text that matches the raw value of OnboardingStep::mic, shown by the
    // header counter; change the two together.
    return {QStringLiteral("Step 05 \u2014 Voice"), QStringLiteral("Turn your\nmic on"),
            QStringLiteral("So we can hear what you say during calls, and capture the last five minutes of audio on "
                           "command."),
            QStringLiteral("Enable Microphone"),
            QStringLiteral("No microphone found. Plug one in to be heard in calls and to record floops; you can go "
                           "on without one for now.")};
}
} // namespace

MicStep::MicStep(std::function<void()> onNext, QWidget *parent)
    : PermissionStep(Media::audio, micTexts(), std::move(onNext), parent)
{
}
