#pragma once
#include <QObject>

// What the quick voice floop's keyboard hook needs of the quick camera reel: the
// reel controller derives from this, and the hook forwards Command-J, Space and
// Escape to it while it is busy.
class ReelKeyTarget : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // True whenever the reel is not idle.
    virtual bool isBusy() const = 0;
    virtual void activate() = 0;
    virtual void handleSpace() = 0;
    virtual void handleEscape() = 0;

signals:
    // Fired after isBusy() changed.
    void busyChanged();
};
