/*
 * Turns raw kernel records from the keyboards in the input directory into key and modifier events
 * for one handler. Attaching scans the directory, and a watcher scans it again when it changes;
 * each keyboard found gets a socket notifier, so its records arrive through the Qt event loop.
 * Reading cuts the byte stream into records, and a modifier record updates the held keys of its
 * device before the handler is called. The flags sent with an event merge the held keys of all
 * open devices with one shared Caps Lock state.
 */
#include "EvdevKeyboardHook.h"

#include "Log.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>

#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
const QString kComponent = QStringLiteral("KeyboardHook");

// Alt keys count as Option and Meta keys as Command. Caps Lock stands apart because a press
// toggles it, while the others last only as long as they are held.
enum class Modifier { Plain, Shift, Control, Option, Command, CapsLock };

Modifier modifierFor(int code)
{
    switch (code) {
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return Modifier::Shift;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return Modifier::Control;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return Modifier::Option;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return Modifier::Command;
    case KEY_CAPSLOCK:
        return Modifier::CapsLock;
    default:
        return Modifier::Plain;
    }
}

// Bit n sits in byte n / 8, lowest bit first: KEY_SPACE is 57, so it is bit 1 of byte 7.
bool testBit(const unsigned char *bits, int bit) { return bits[bit / 8] & (1u << (bit % 8)); }

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// 12 s and 345678 µs give 12345; the fraction of a millisecond is dropped.
qint64 eventMs(const input_event &event)
{
    return qint64(event.input_event_sec) * 1000 + qint64(event.input_event_usec) / 1000;
}
} // namespace

EvdevKeyboardHook::EvdevKeyboardHook(QObject *parent) : EvdevKeyboardHook(Options{}, parent) {}

EvdevKeyboardHook::EvdevKeyboardHook(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    if (!m_options.openDevice)
        m_options.openDevice = &EvdevKeyboardHook::openInputDevice;
}

EvdevKeyboardHook::~EvdevKeyboardHook()
{
    // The notifier goes before its descriptor is closed, so it never watches a number the system
    // may already have given to another file.
    for (const auto &device : std::as_const(m_devices)) {
        delete device->notifier;
        ::close(device->fd);
    }
}

EvdevKeyboardHook::Device EvdevKeyboardHook::openInputDevice(const QString &path)
{
    Device device;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Marks a permission failure apart from other reasons, such as a node that has just
        // vanished. errno must be read before another call can overwrite it.
        device.denied = errno == EACCES || errno == EPERM;
        return device;
    }
    // One bit per code from 0 to the maximum inclusive: with EV_MAX at 31 this is 39 / 8 = 4
    // bytes.
    unsigned char types[(EV_MAX + 8) / 8] = {};
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    // Mice report EV_KEY too, for their buttons, so the device must also have at least one of the
    // keys looked for here.
    const bool keyboard = ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) >= 0 && testBit(types, EV_KEY)
                          && ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys) >= 0
                          && (testBit(keys, KEY_SPACE) || testBit(keys, KEY_RIGHTMETA) || testBit(keys, KEY_J));
    if (!keyboard) {
        ::close(fd);
        return device;
    }
    int clock = CLOCK_MONOTONIC;
    // Stamps events with the monotonic clock, so that wall-clock changes don't distort the time
    // between keys. If the kernel refuses, readDevice uses the time of reading instead.
    device.monotonicTimes = ioctl(fd, EVIOCSCLOCKID, &clock) == 0;
    device.fd = fd;
    return device;
}

KeyboardHook::KeyCodes EvdevKeyboardHook::keyCodes() const
{
    KeyCodes codes;
    codes.rightCommand = KEY_RIGHTMETA;
    codes.j = KEY_J;
    codes.space = KEY_SPACE;
    codes.escape = KEY_ESC;
    return codes;
}

QStringList EvdevKeyboardHook::deviceEntries() const
{
    QStringList paths;
    const QDir dir(m_options.inputDir);
    // Device nodes are listed only with QDir::System; QDir::Files alone would leave them out.
    for (const QString &name : dir.entryList({QStringLiteral("event*")}, QDir::System | QDir::Files, QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

bool EvdevKeyboardHook::isTrusted()
{
    if (m_attached && !m_devices.isEmpty())
        return true;
    // With no keyboard open, this probes by opening: one success is enough, and the descriptor is
    // closed at once because nothing is going to read it.
    for (const QString &path : deviceEntries()) {
        const Device device = m_options.openDevice(path);
        if (device.fd >= 0) {
            ::close(device.fd);
            return true;
        }
    }
    return false;
}

bool EvdevKeyboardHook::attach(Handler handler)
{
    m_handler = std::move(handler);
    if (!m_attached) {
        m_watcher = new QFileSystemWatcher(this);
        if (QDir(m_options.inputDir).exists())
            m_watcher->addPath(m_options.inputDir);
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(m_options.hotplugRetryMs);
        connect(m_retry, &QTimer::timeout, this, &EvdevKeyboardHook::rescan);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            rescan();
            // A new node can appear before its access rights are set, so the first scan may fail
            // to open it. Starting a running timer restarts it, so a burst of changes ends in one
            // more scan after the last.
            m_retry->start();
        });
    }
    rescan();
    if (m_devices.isEmpty())
        return false;
    m_attached = true;
    Log::line(kComponent, QStringLiteral("Reading %1 keyboard device(s)").arg(m_devices.size()));
    return true;
}

void EvdevKeyboardHook::rescan()
{
    const QStringList present = deviceEntries();
    // keys() returns a copy, which lets removeDevice change the map during the loop.
    for (const QString &path : m_devices.keys()) {
        if (!present.contains(path))
            removeDevice(path);
    }
    for (const QString &path : present) {
        if (!m_devices.contains(path))
            addDevice(path, m_options.openDevice(path));
    }
}

void EvdevKeyboardHook::addDevice(const QString &path, const Device &device)
{
    // From here on the hook owns the descriptor; a failed open leaves no entry, so the next rescan
    // tries the path again.
    if (device.fd < 0)
        return;
    auto open = std::make_shared<Open>();
    open->fd = device.fd;
    open->monotonicTimes = device.monotonicTimes;
    // Modifiers already held, and the Caps Lock light, when reading starts.
    unsigned char keys[(KEY_MAX + 8) / 8] = {};
    if (ioctl(device.fd, EVIOCGKEY(sizeof(keys)), keys) >= 0) {
        for (int code : {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT,
                         KEY_LEFTMETA, KEY_RIGHTMETA}) {
            if (testBit(keys, code))
                open->held.insert(code);
        }
    }
    unsigned char leds[(LED_MAX + 8) / 8] = {};
    if (ioctl(device.fd, EVIOCGLED(sizeof(leds)), leds) >= 0)
        m_capsLock = testBit(leds, LED_CAPSL);
    open->notifier = new QSocketNotifier(device.fd, QSocketNotifier::Read, this);
    // Captures the path rather than the device: a signal arriving after removal finds no entry and
    // does nothing.
    connect(open->notifier, &QSocketNotifier::activated, this, [this, path] { readDevice(path); });
    m_devices.insert(path, open);
}

void EvdevKeyboardHook::removeDevice(const QString &path)
{
    const std::shared_ptr<Open> device = m_devices.take(path);
    if (!device)
        return;
    // Keys held on a device that went away are let go without an event: a
    // half-finished tap must not count as a tap.
    device->notifier->setEnabled(false);
    // Removal can be running inside this notifier's own signal, by way of readDevice, so deleting
    // it right away would destroy the sender in mid-call.
    device->notifier->deleteLater();
    ::close(device->fd);
    // Tells a readDevice loop still holding this device to stop.
    device->fd = -1;
}

void EvdevKeyboardHook::readDevice(const QString &path)
{
    // This shared copy keeps the device alive even if it is removed from the map while its records
    // are being handled.
    const std::shared_ptr<Open> device = m_devices.value(path);
    if (!device)
        return;
    constexpr int kRecord = int(sizeof(input_event));
    char buffer[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t n = ::read(device->fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) { // unplugged (ENODEV) or the stream ended
            removeDevice(path);
            return;
        }
        // A read may end inside a record, so leftover bytes wait here for the next one: with
        // 24-byte records, 60 bytes give two events and keep 12.
        device->partial.append(buffer, n);
        const int whole = int(device->partial.size()) / kRecord;
        for (int i = 0; i < whole && device->fd >= 0; ++i) {
            input_event event;
            // Copied out because the byte array doesn't promise the alignment the struct needs.
            memcpy(&event, device->partial.constData() + i * kRecord, kRecord);
            if (event.type == EV_SYN && event.code == SYN_DROPPED) {
                // The kernel lost events: take the held keys from the device again.
                device->held.clear();
                unsigned char keys[(KEY_MAX + 8) / 8] = {};
                if (ioctl(device->fd, EVIOCGKEY(sizeof(keys)), keys) >= 0) {
                    for (int code = 0; code <= KEY_MAX; ++code) {
                        if (testBit(keys, code) && modifierFor(code) != Modifier::Plain
                            && modifierFor(code) != Modifier::CapsLock)
                            device->held.insert(code);
                    }
                }
                continue;
            }
            if (event.type != EV_KEY)
                continue;
            handleKey(*device, event.code, event.value,
                      device->monotonicTimes ? eventMs(event) : monotonicMs());
        }
        device->partial.remove(0, whole * kRecord);
        if (device->fd < 0)
            return;
    }
}

void EvdevKeyboardHook::handleKey(Open &device, int code, int value, qint64 timeMs)
{
    const Modifier modifier = modifierFor(code);
    Event event;
    event.timeMs = timeMs;
    if (modifier == Modifier::Plain) {
        if (value == 0)
            return; // releases of ordinary keys mean nothing here
        event.type = EventType::KeyDown;
        // Only the keys the quick floops react to keep their code.
        const KeyCodes codes = keyCodes();
        // For other ordinary keys the handler learns that something was pressed, but not which
        // key. Auto-repeat (value 2) also arrives here as KeyDown.
        event.keyCode = (code == codes.j || code == codes.space || code == codes.escape) ? code : 0;
    } else {
        if (value == 2)
            return; // a held modifier repeats; its state did not change
        if (modifier == Modifier::CapsLock) {
            if (value != 1)
                return;
            // Toggled on the press alone; the release returns above without an event.
            m_capsLock = !m_capsLock;
        } else if (value == 1) {
            device.held.insert(code);
        } else {
            device.held.remove(code);
        }
        event.type = EventType::FlagsChanged;
        event.keyCode = code;
    }
    // Taken after the update, so a modifier's press already includes its own flag and its release
    // no longer does, unless another key of the same kind is still held.
    event.flags = flags();
    if (m_handler)
        m_handler(event);
}

quint64 EvdevKeyboardHook::flags() const
{
    quint64 f = m_capsLock ? quint64(AlphaShift) : 0;
    // Modifiers combine across keyboards: Shift held on one applies to a key pressed on another.
    for (const auto &device : m_devices) {
        for (int code : std::as_const(device->held)) {
            switch (modifierFor(code)) {
            case Modifier::Shift: f |= Shift; break;
            case Modifier::Control: f |= Control; break;
            case Modifier::Option: f |= Option; break;
            case Modifier::Command:
                f |= Command;
                // Added on top of Command, so the right Meta key sets both flags and the left one
                // only Command.
                if (code == KEY_RIGHTMETA)
                    f |= RightCommand;
                break;
            default: break;
            }
        }
    }
    return f;
}
