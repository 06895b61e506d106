#pragma once
#include "CallRecordingController.h"

// A call's recording with its ticks, its finish and its wait for the page's
// sound cut to tens of milliseconds, so a test's recording ends at once.
inline CallRecordingController::Timing quickRecordingTiming()
{
    CallRecordingController::Timing t;
    t.recordingTickMs = 20;
    t.finishDelayMs = 50;
    t.audioWaitMs = 50;
    return t;
}
