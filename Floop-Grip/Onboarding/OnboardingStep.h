#pragma once

// The onboarding's steps; the raw values are what the header counter shows.
enum class OnboardingStep { welcome = 0, connect = 1, profile = 2, friends = 3, mic = 5, camera = 6, done = 7 };
