/*
 * Adds only a constructor; its behaviour comes from PermissionStep.
 */
#pragma once
#include "PermissionStep.h"

class MicStep : public PermissionStep {
    Q_OBJECT
public:
    explicit MicStep(std::function<void()> onNext, QWidget *parent = nullptr);
};
