#pragma once
#include <QHashFunctions>
#include <QString>
#include <QtGlobal>

// A microphone's number. Qt names devices by byte strings; each name maps to a
// stable non-zero 32-bit number so the chosen device fits an integer setting.
using AudioDeviceID = quint32;

struct AudioInputDevice {
    AudioDeviceID id = 0;
    QString name;

    friend bool operator==(const AudioInputDevice &a, const AudioInputDevice &b)
    {
        return a.id == b.id && a.name == b.name;
    }
    friend bool operator!=(const AudioInputDevice &a, const AudioInputDevice &b) { return !(a == b); }
    friend size_t qHash(const AudioInputDevice &d, size_t seed = 0) { return qHashMulti(seed, d.id, d.name); }
};
