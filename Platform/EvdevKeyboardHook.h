#pragma once
#include "KeyboardHook.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

// The keyboard hook from the kernel's input devices, for sessions where an X
// client cannot see the keys typed into other windows (Wayland). It reads every
// keyboard under /dev/input that the user may open, follows devices plugged in
// and out, and only observes: nothing can be swallowed this way. Keys other than
// the few the quick floops react to reach the handler as anonymous key presses.
class EvdevKeyboardHook : public QObject, public KeyboardHook {
    Q_OBJECT
public:
    // One opened device: a non-blocking stream of input_event records.
    struct Device {
        int fd = -1;          // -1: not a keyboard, gone, or refused
        bool denied = false;  // refused for lack of permission
        bool monotonicTimes = false; // event times are CLOCK_MONOTONIC
    };
    struct Options {
        QString inputDir = QStringLiteral("/dev/input");
        // Opens one entry of inputDir; the default opens it read-only and keeps
        // it only when it is a keyboard. Tests hand over pipes instead.
        std::function<Device(const QString &path)> openDevice;
        int hotplugRetryMs = 1000; // device permissions are set just after the node appears
    };

    explicit EvdevKeyboardHook(QObject *parent = nullptr);
    explicit EvdevKeyboardHook(Options options, QObject *parent = nullptr);
    ~EvdevKeyboardHook() override;

    // True when at least one keyboard device can be read.
    QString name() const override { return QStringLiteral("evdev keyboard hook (/dev/input)"); }
    bool isTrusted() override;
    bool attach(Handler handler) override;
    void reenable() override {}
    KeyCodes keyCodes() const override;
    // Devices are only observed: Space and Escape always reach the focused window.
    void setSwallowSpaceAndEscape(bool) override {}

    int deviceCount() const { return int(m_devices.size()); }
    static Device openInputDevice(const QString &path);

private:
    struct Open {
        int fd = -1;
        bool monotonicTimes = false;
        QSocketNotifier *notifier = nullptr;
        QByteArray partial; // an incomplete record between two reads
        QSet<int> held;     // modifier keys held on this device
    };
    QStringList deviceEntries() const;
    void rescan();
    void addDevice(const QString &path, const Device &device);
    void removeDevice(const QString &path);
    void readDevice(const QString &path);
    void handleKey(Open &device, int code, int value, qint64 timeMs);
    quint64 flags() const;

    Options m_options;
    Handler m_handler;
    bool m_attached = false;
    bool m_capsLock = false;
    QHash<QString, std::shared_ptr<Open>> m_devices;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_retry = nullptr;
};
