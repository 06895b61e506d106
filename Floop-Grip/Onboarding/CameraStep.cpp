/*
 * Supplies the texts and the media kind of the camera page in onboarding. PermissionStep receives
 * them along with the function that leads to the next step, and does the rest.
 */
#include "CameraStep.h"

namespace {
PermissionStep::Texts cameraTexts()
{
    return {QStringLiteral("Step 06 \u2014 Vision"), QStringLiteral("Turn your\ncamera on"),
            QStringLiteral("For face-to-face calls. Your camera stays off unless you open a call."),
            QStringLiteral("Enable Camera"),
            QStringLiteral("No camera found. Plug one in to be seen in calls and to record reels; you can go on "
                           "without one for now.")};
}
} // namespace

CameraStep::CameraStep(std::function<void()> onNext, QWidget *parent)
    : PermissionStep(Media::video, cameraTexts(), std::move(onNext), parent)
{
}
