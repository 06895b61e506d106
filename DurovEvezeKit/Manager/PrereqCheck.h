#pragma once
#include <QString>

// The result of one prerequisite test (no equality on purpose).
struct PrereqCheck {
    QString name;
    bool passed = false;
    QString detail;

    QString id() const { return name; }
};
