/*
 * Declares the onboarding page for the camera, built on PermissionStep.
 */
#pragma once
#include "PermissionStep.h"

class CameraStep : public PermissionStep {
    Q_OBJECT
public:
    explicit CameraStep(std::function<void()> onNext, QWidget *parent = nullptr);
};
