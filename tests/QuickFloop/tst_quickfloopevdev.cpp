#include "EvdevKeyboardHook.h"
#include "FakeAudioBackend.h"
#include "Log.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "RecordedKeySequences.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Input devices stood in for by pipes: each entry of a temporary input folder
// opens as the read end of a pipe the test writes input_event records into.
struct FakeInputDir {
    QTemporaryDir dir;
    QMap<QString, int> writers; // entry name -> write end
    QMap<QString, int> readers; // entry name -> read end not yet handed out
    bool denied = false;

    void plug(const QString &name)
    {
        int fds[2];
        QVERIFY(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0);
        readers[name] = fds[0];
        writers[name] = fds[1];
        QFile entry(dir.filePath(name));
        QVERIFY(entry.open(QIODevice::WriteOnly));
    }
    // The device goes away: its stream ends and its node disappears.
    void unplug(const QString &name)
    {
        ::close(writers.take(name));
        QFile::remove(dir.filePath(name));
    }
    EvdevKeyboardHook::Device open(const QString &path)
    {
        EvdevKeyboardHook::Device device;
        const QString name = QFileInfo(path).fileName();
        if (denied) {
            device.denied = true;
            return device;
        }
        // Each read end can be taken once, as a device can be opened again: hand
        // out a duplicate so that a trust probe closing it does not end the pipe.
        if (readers.contains(name)) {
            device.fd = fcntl(readers[name], F_DUPFD_CLOEXEC, 0);
            device.monotonicTimes = true;
        }
        return device;
    }
    EvdevKeyboardHook::Options options()
    {
        EvdevKeyboardHook::Options o;
        o.inputDir = dir.path();
        o.openDevice = [this](const QString &path) { return open(path); };
        o.hotplugRetryMs = 20;
        return o;
    }
    void write(const QString &name, int code, int value, qint64 atMs)
    {
        const qint64 t = 1'000'000 + atMs;
        input_event events[2] = {};
        events[0].input_event_sec = t / 1000;
        events[0].input_event_usec = (t % 1000) * 1000;
        events[0].type = EV_KEY;
        events[0].code = code;
        events[0].value = value;
        events[1] = events[0];
        events[1].type = EV_SYN;
        events[1].code = SYN_REPORT;
        events[1].value = 0;
        QCOMPARE(::write(writers[name], events, sizeof(events)), ssize_t(sizeof(events)));
    }
    // Two quick taps of right Super, the first starting at atMs.
    void doubleTap(const QString &name, qint64 atMs)
    {
        for (qint64 down : {atMs, atMs + 120}) {
            write(name, KEY_RIGHTMETA, 1, down);
            write(name, KEY_RIGHTMETA, 0, down + 60);
        }
    }
    ~FakeInputDir()
    {
        for (int fd : std::as_const(writers))
            ::close(fd);
        for (int fd : std::as_const(readers))
            ::close(fd);
    }
};

int evdevCode(RecordedKeys::Key key)
{
    switch (key) {
    case RecordedKeys::Key::RightSuper: return KEY_RIGHTMETA;
    case RecordedKeys::Key::LeftSuper: return KEY_LEFTMETA;
    case RecordedKeys::Key::C: return KEY_C;
    }
    return KEY_RESERVED;
}

QuickFloop::Timing shortPoll()
{
    QuickFloop::Timing t;
    t.permissionPollMs = 20;
    return t;
}
} // namespace

class TestQuickFloopEvdev : public QObject {
    Q_OBJECT
private slots:
    void recordedSequences_data();
    void recordedSequences();
    void eventsAsTheHandlerSeesThem();
    void hotPluggedKeyboardIsRead();
    void deviceRemovedMidTap();
    void unreadableDevicesThenGranted();
    void virtualKeyboardEndToEnd();
};

void TestQuickFloopEvdev::recordedSequences_data()
{
    QTest::addColumn<int>("index");
    const QList<RecordedKeys::Sequence> all = RecordedKeys::sequences();
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all[i].name) << i;
}

void TestQuickFloopEvdev::recordedSequences()
{
    QFETCH(int, index);
    const RecordedKeys::Sequence sequence = RecordedKeys::sequences().at(index);
    FakeInputDir input;
    input.plug(QStringLiteral("event3"));
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    QuickFloop qf(std::make_shared<EvdevKeyboardHook>(input.options()), audio);
    qf.startMonitoring();
    QVERIFY(qf.isActive());
    // The whole sequence is written at once: the hook must take each key's time
    // from the event, not from when it happens to read it.
    for (const RecordedKeys::Stroke &s : sequence.strokes)
        input.write(QStringLiteral("event3"), evdevCode(s.key), s.down ? 1 : 0, s.atMs);
    QTest::qWait(50);
    QCOMPARE(qf.phase() == QuickFloop::Phase::recording, sequence.startsRecording);
}

void TestQuickFloopEvdev::eventsAsTheHandlerSeesThem()
{
    FakeInputDir input;
    input.plug(QStringLiteral("event0"));
    EvdevKeyboardHook hook(input.options());
    QList<KeyboardHook::Event> seen;
    QVERIFY(hook.isTrusted());
    QVERIFY(hook.attach([&seen](const KeyboardHook::Event &e) {
        seen << e;
        return false;
    }));
    QCOMPARE(hook.deviceCount(), 1);
    const QString dev = QStringLiteral("event0");
    input.write(dev, KEY_CAPSLOCK, 1, 0);  // Caps Lock on
    input.write(dev, KEY_CAPSLOCK, 0, 5);
    input.write(dev, KEY_RIGHTMETA, 1, 10);
    input.write(dev, KEY_RIGHTMETA, 2, 20); // a held modifier repeating is no change
    input.write(dev, KEY_J, 1, 30);
    input.write(dev, KEY_J, 0, 35);         // releases of plain keys are not reported
    input.write(dev, KEY_Q, 1, 40);
    input.write(dev, KEY_Q, 2, 45);         // a repeating key is a key press again
    input.write(dev, KEY_RIGHTMETA, 0, 50);
    // One record split across two reads still arrives whole.
    input_event split = {};
    split.input_event_sec = 1000;
    split.input_event_usec = 60'000;
    split.type = EV_KEY;
    split.code = KEY_ESC;
    split.value = 1;
    const char *bytes = reinterpret_cast<const char *>(&split);
    QCOMPARE(::write(input.writers[dev], bytes, 7), ssize_t(7));
    QTest::qWait(30);
    QCOMPARE(::write(input.writers[dev], bytes + 7, sizeof(split) - 7), ssize_t(sizeof(split) - 7));
    QTRY_COMPARE(seen.size(), 6);

    using T = KeyboardHook::EventType;
    const quint64 caps = KeyboardHook::AlphaShift;
    const quint64 rightCmd = KeyboardHook::Command | KeyboardHook::RightCommand;
    struct Expect {
        T type;
        int code;
        quint64 flags;
        qint64 atMs;
    };
    const QList<Expect> expected = {
        {T::FlagsChanged, KEY_CAPSLOCK, caps, 0},   {T::FlagsChanged, KEY_RIGHTMETA, caps | rightCmd, 10},
        {T::KeyDown, KEY_J, caps | rightCmd, 30},   {T::KeyDown, 0, caps | rightCmd, 40}, // other keys: no code
        {T::KeyDown, 0, caps | rightCmd, 45},       {T::FlagsChanged, KEY_RIGHTMETA, caps, 50},
    };
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(seen[i].type, expected[i].type);
        QCOMPARE(seen[i].keyCode, expected[i].code);
        QCOMPARE(seen[i].flags, expected[i].flags);
        QCOMPARE(seen[i].timeMs, 1'000'000 + expected[i].atMs);
    }
    QTRY_COMPARE(seen.size(), 7);
    QCOMPARE(seen[6].keyCode, KEY_ESC);
    QCOMPARE(hook.keyCodes().escape, KEY_ESC);
    QCOMPARE(hook.keyCodes().rightCommand, KEY_RIGHTMETA);
}

void TestQuickFloopEvdev::hotPluggedKeyboardIsRead()
{
    FakeInputDir input;
    input.plug(QStringLiteral("event0"));
    auto hook = std::make_shared<EvdevKeyboardHook>(input.options());
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    FakeReel reel;
    QuickFloop qf(hook, audio);
    qf.reelDelegate = &reel;
    qf.startMonitoring();
    QVERIFY(qf.isActive());

    input.plug(QStringLiteral("event7"));
    QTRY_COMPARE(hook->deviceCount(), 2);
    // Super on one keyboard and J on another is still Super+J.
    input.write(QStringLiteral("event0"), KEY_LEFTMETA, 1, 0);
    input.write(QStringLiteral("event7"), KEY_J, 1, 10);
    QTRY_COMPARE(reel.activations, 1);
    input.write(QStringLiteral("event0"), KEY_LEFTMETA, 0, 20);
    input.doubleTap(QStringLiteral("event7"), 100);
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
}

void TestQuickFloopEvdev::deviceRemovedMidTap()
{
    FakeInputDir input;
    input.plug(QStringLiteral("event0"));
    input.plug(QStringLiteral("event1"));
    auto hook = std::make_shared<EvdevKeyboardHook>(input.options());
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    FakeReel reel;
    QuickFloop qf(hook, audio);
    qf.reelDelegate = &reel;
    qf.startMonitoring();
    QCOMPARE(hook->deviceCount(), 2);

    // A tap, then Super goes down on a keyboard that is pulled out before the key is let go.
    input.write(QStringLiteral("event0"), KEY_RIGHTMETA, 1, 0);
    input.write(QStringLiteral("event0"), KEY_RIGHTMETA, 0, 60);
    input.write(QStringLiteral("event0"), KEY_RIGHTMETA, 1, 120);
    QTest::qWait(30);
    input.unplug(QStringLiteral("event0"));
    QTRY_COMPARE(hook->deviceCount(), 1);
    QTest::qWait(50);
    QCOMPARE(qf.phase(), QuickFloop::Phase::idle); // the lost key-up is no tap
    // Super is no longer held: J alone is just a key.
    input.write(QStringLiteral("event1"), KEY_J, 1, 200);
    QTest::qWait(50);
    QCOMPARE(reel.activations, 0);
    // The remaining keyboard goes on working.
    input.doubleTap(QStringLiteral("event1"), 1000);
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
}

void TestQuickFloopEvdev::unreadableDevicesThenGranted()
{
    QStringList lines;
    Log::setSink([&lines](const QString &line) { lines << line; });
    FakeInputDir input;
    input.plug(QStringLiteral("event0"));
    input.denied = true;
    auto hook = std::make_shared<EvdevKeyboardHook>(input.options());
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    QuickFloop qf(hook, audio, shortPoll());
    QVERIFY(!hook->isTrusted());
    qf.startMonitoring();
    QVERIFY(!qf.isActive());
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] Accessibility not yet granted — polling until enabled")));
    QTest::qWait(60);
    QVERIFY(!qf.isActive());

    input.denied = false; // the user joined the group and logged in again
    QTRY_VERIFY(qf.isActive());
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] Accessibility granted — attaching monitors")));
    input.doubleTap(QStringLiteral("event0"), 0);
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
    // No key code ever reaches the console.
    for (const QString &line : std::as_const(lines))
        QVERIFY2(!line.contains(QString::number(KEY_RIGHTMETA)), qPrintable(line));
    Log::setSink({});
}

// A real virtual keyboard through the kernel, where this machine allows one.
void TestQuickFloopEvdev::virtualKeyboardEndToEnd()
{
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        QSKIP("no writable /dev/uinput");
    const auto closeUinput = qScopeGuard([fd] {
        ioctl(fd, UI_DEV_DESTROY);
        ::close(fd);
    });
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    for (int code : {KEY_RIGHTMETA, KEY_LEFTMETA, KEY_J, KEY_SPACE, KEY_ESC, KEY_A})
        ioctl(fd, UI_SET_KEYBIT, code);
    uinput_setup setup = {};
    setup.id.bustype = BUS_VIRTUAL;
    qstrncpy(setup.name, "floop-grip test keyboard", UINPUT_MAX_NAME_SIZE);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0)
        QSKIP("the kernel refused a virtual keyboard");

    auto hook = std::make_shared<EvdevKeyboardHook>();
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    QuickFloop qf(hook, audio, shortPoll());
    qf.startMonitoring();
    QTRY_VERIFY(qf.isActive());
    const auto emitKey = [fd](int code, int value) {
        input_event events[2] = {};
        events[0].type = EV_KEY;
        events[0].code = code;
        events[0].value = value;
        events[1].type = EV_SYN;
        events[1].code = SYN_REPORT;
        QCOMPARE(::write(fd, events, sizeof(events)), ssize_t(sizeof(events)));
    };
    for (int i = 0; i < 2; ++i) {
        emitKey(KEY_RIGHTMETA, 1);
        QTest::qWait(40);
        emitKey(KEY_RIGHTMETA, 0);
        QTest::qWait(60);
    }
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
}

QTEST_MAIN(TestQuickFloopEvdev)
#include "tst_quickfloopevdev.moc"
