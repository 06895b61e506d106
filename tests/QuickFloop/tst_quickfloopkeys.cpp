/*
 * Checks how QuickFloop turns keyboard events into actions: a double tap of right Command starts a
 * recording, Command-J activates the reel, and Space and Escape end a recording or belong to a
 * busy reel. Most tests use a Rig, which hands events with made-up times to a fake hook, so tap
 * timing is exact and needs no waiting. The answer from the hook tells whether an event was
 * swallowed, and is read together with the phase, the engine count and the fake reel's counters.
 * Captured log lines go through one shared sink, which has to be reset before the list it writes
 * to goes away.
 */
#include "FakeAudioBackend.h"
#include "Log.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"

#include <QFile>
#include <QTest>

using Type = KeyboardHook::EventType;
namespace {
// Cmd is set for either Command key, and RC is added when it is the right one; a left Command
// press therefore carries Cmd alone.
constexpr quint64 Cmd = KeyboardHook::Command;
constexpr quint64 RC = KeyboardHook::RightCommand;
constexpr quint64 ShiftF = KeyboardHook::Shift;
constexpr quint64 Ctrl = KeyboardHook::Control;
constexpr quint64 Opt = KeyboardHook::Option;
constexpr quint64 Caps = KeyboardHook::AlphaShift;
// Ordinary keys as far as the quick floop goes; the keys it acts on are taken from KeyCodes.
constexpr int LeftCommandKey = 133;
constexpr int CKey = 54;

// One quick floop on a fake hook and a fake microphone, with a fake reel.
struct Rig {
    // Member order matters: hook and audio must exist before qf is built from them, and reel must
    // outlive qf, which holds a pointer to it.
    std::shared_ptr<FakeKeyboardHook> hook = std::make_shared<FakeKeyboardHook>();
    std::shared_ptr<FakeAudioBackend> audio = std::make_shared<FakeAudioBackend>();
    FakeReel reel;
    QuickFloop qf{hook, audio};
    KeyboardHook::KeyCodes codes;

    explicit Rig(bool withReel = true)
    {
        audio->setFormat(0, AudioTapFormat{48000, 1});
        // Without a reel the delegate stays unset, which the "no reel" row of commandJ needs.
        if (withReel)
            qf.reelDelegate = &reel;
        qf.startMonitoring();
    }
    // The result is true when the event was swallowed and false when it goes on to the front
    // application.
    bool key(int code, quint64 flags, qint64 t = 0) { return hook->deliver(Type::KeyDown, code, flags, t); }
    bool flags(int code, quint64 flags, qint64 t = 0) { return hook->deliver(Type::FlagsChanged, code, flags, t); }
    // A modifier key arrives as flag changes, not as KeyDown: the press carries both Command bits
    // and the release carries none. The press length is up minus down.
    void tap(qint64 down, qint64 up)
    {
        flags(codes.rightCommand, Cmd | RC, down);
        flags(codes.rightCommand, 0, up);
    }
    // "0-100,200-300": right Command presses as down-up times in milliseconds.
    void taps(const QString &spec)
    {
        // "0-100,200-300" becomes tap(0, 100) and then tap(200, 300).
        for (const QString &press : spec.split(',', Qt::SkipEmptyParts)) {
            const QStringList t = press.split('-');
            tap(t[0].toLongLong(), t[1].toLongLong());
        }
    }
    bool recording() const { return qf.phase() == QuickFloop::Phase::recording; }
};
} // namespace

class TestQuickFloopKeys : public QObject {
    Q_OBJECT
private slots:
    void doubleTap_data();
    void doubleTap();
    void otherKeyResetsTaps();
    void otherModifiersDoNotCount();
    void commandJ_data();
    void commandJ();
    void busyReelTakesSpaceAndEscape();
    void busyReelFreezesTapState();
    void recordingKeys();
    void commandJWhileRecording();
    void disabledTapIsReenabled();
    void monitoringStartsOnceOrPolls();
    void grabsFollowReel();
};

// Two limits are at work: a press must be shorter than 300 ms to be a tap, and the second tap must
// end less than 400 ms after the first one ended.
void TestQuickFloopKeys::doubleTap_data()
{
    QTest::addColumn<QString>("presses");
    QTest::addColumn<bool>("starts");
    QTest::newRow("two quick taps") << "0-100,200-300" << true;
    // The second press lasts 299 ms and ends 399 ms after the first, so it is just inside both
    // limits.
    QTest::newRow("gap just under 0.4 s") << "0-100,200-499" << true;
    // One millisecond more puts the press at 300 ms and the gap at 400 ms, and reaching a limit
    // already fails.
    QTest::newRow("gap of exactly 0.4 s") << "0-100,200-500" << false;
    QTest::newRow("gap over 0.4 s") << "0-100,600-700" << false;
    QTest::newRow("press of exactly 0.3 s, then a tap") << "0-300,350-400" << false;
    QTest::newRow("long press, then a tap") << "0-500,550-600" << false;
    // The long press is no tap, and the outer two end 500 ms apart, too far to pair.
    QTest::newRow("tap, long press, tap") << "0-100,150-500,550-600" << false;
    QTest::newRow("press just under 0.3 s counts") << "0-299,350-400" << true;
    // 650 is 550 ms after 100, so that tap does not complete a pair but becomes the new first one;
    // 750 follows it by 100 ms and starts the recording.
    QTest::newRow("old tap replaced by a new first tap") << "0-100,600-650,700-750" << true;
    QTest::newRow("single tap") << "0-100" << false;
}

void TestQuickFloopKeys::doubleTap()
{
    QFETCH(QString, presses);
    QFETCH(bool, starts);
    Rig rig;
    QStringList lines;
    Log::setSink([&lines](const QString &l) { lines << l; });
    rig.taps(presses);
    // Reset before the checks: a failing QCOMPARE returns at once, and the sink would be left
    // writing to a list that no longer exists.
    Log::setSink({});
    QCOMPARE(rig.recording(), starts);
    QCOMPARE(lines.contains(QStringLiteral("[QuickFloop] Double Right-Command — starting Quick Floop")), starts);
    // Counts engines on the fake microphone, so a refused double tap must also have left the audio
    // alone.
    QCOMPARE(rig.audio->engineCount(), starts ? 1 : 0);
}

void TestQuickFloopKeys::otherKeyResetsTaps()
{
    Rig rig;
    rig.tap(0, 100);
    // Right Command used as a modifier (Command-C): neither press is a tap.
    rig.flags(rig.codes.rightCommand, Cmd | RC, 150);
    // The C key is passed on, so Command-C still works in the front application.
    QVERIFY(!rig.key(CKey, Cmd | RC, 160));
    rig.flags(rig.codes.rightCommand, 0, 200);
    // This tap ends 200 ms after the first one, at 300 against 100, and would start a recording
    // had the C key not wiped the earlier tap.
    rig.tap(250, 300);
    QVERIFY(!rig.recording());
    rig.tap(350, 400); // the sequence starts again from the last tap
    QVERIFY(rig.recording());
}

void TestQuickFloopKeys::otherModifiersDoNotCount()
{
    Rig rig;
    rig.tap(0, 100);
    rig.flags(LeftCommandKey, Cmd, 120);
    rig.flags(LeftCommandKey, 0, 140);
    rig.flags(50, ShiftF, 150); // Shift_L
    rig.flags(50, 0, 160);
    QVERIFY(!rig.recording());
    // Ends 200 ms after the first tap. The left Command and Shift presses in between neither
    // counted as taps nor broke the pair.
    rig.tap(200, 300);
    QVERIFY(rig.recording());

    // The same rhythm on the left key alone: two 50 ms presses ending 100 ms apart, which would be
    // a double tap on the right one.
    Rig left;
    left.flags(LeftCommandKey, Cmd, 0);
    left.flags(LeftCommandKey, 0, 50);
    left.flags(LeftCommandKey, Cmd, 100);
    left.flags(LeftCommandKey, 0, 150);
    QVERIFY(!left.recording());
}

// Swallowing and activating are separate columns because a busy or missing reel still takes the
// key away from the front application, though nothing is activated.
void TestQuickFloopKeys::commandJ_data()
{
    QTest::addColumn<quint64>("flags");
    QTest::addColumn<bool>("withReel");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("swallowed");
    QTest::addColumn<int>("activations");
    QTest::newRow("Command-J") << Cmd << true << false << true << 1;
    // Caps Lock is a state rather than a held key, so it does not turn this into another shortcut,
    // while Shift, Option and Control below do.
    QTest::newRow("Command-J with Caps Lock") << (Cmd | Caps) << true << false << true << 1;
    QTest::newRow("right Command-J") << (Cmd | RC) << true << false << true << 1;
    QTest::newRow("Command-Shift-J") << (Cmd | ShiftF) << true << false << false << 0;
    QTest::newRow("Command-Option-J") << (Cmd | Opt) << true << false << false << 0;
    QTest::newRow("Control-Command-J") << (Cmd | Ctrl) << true << false << false << 0;
    QTest::newRow("plain J") << quint64(0) << true << false << false << 0;
    QTest::newRow("busy reel") << Cmd << true << true << true << 0;
    QTest::newRow("no reel") << Cmd << false << false << true << 0;
}

void TestQuickFloopKeys::commandJ()
{
    QFETCH(quint64, flags);
    QFETCH(bool, withReel);
    QFETCH(bool, busy);
    QFETCH(bool, swallowed);
    QFETCH(int, activations);
    Rig rig(withReel);
    rig.reel.busy = busy;
    QStringList lines;
    Log::setSink([&lines](const QString &l) { lines << l; });
    QCOMPARE(rig.key(rig.codes.j, flags), swallowed);
    Log::setSink({});
    QCOMPARE(rig.reel.activations, activations);
    // The line is logged even when no reel is set: it depends on the shortcut and on the reel not
    // being busy, not on an activation.
    QCOMPARE(lines.contains(QStringLiteral("[QuickFloop] Cmd+J — activating reel")), swallowed && !busy);
}

void TestQuickFloopKeys::busyReelTakesSpaceAndEscape()
{
    Rig rig;
    rig.reel.busy = true;
    QVERIFY(rig.key(rig.codes.space, 0));
    QVERIFY(rig.key(rig.codes.escape, 0));
    // A busy reel claims Space and Escape, while other keys and right Command still pass.
    QVERIFY(!rig.key(CKey, 0));
    QVERIFY(!rig.flags(rig.codes.rightCommand, Cmd | RC));
    QCOMPARE(rig.reel.spaces, 1);
    QCOMPARE(rig.reel.escapes, 1);

    // Not busy: Space and Escape are not the reel's and pass.
    rig.reel.busy = false;
    QVERIFY(!rig.key(rig.codes.space, 0));
    QVERIFY(!rig.key(rig.codes.escape, 0));
    QCOMPARE(rig.reel.spaces, 1);
}

// While the reel is busy the tap history is neither advanced nor cleared, so the release at 100 is
// still remembered when the reel is done.
void TestQuickFloopKeys::busyReelFreezesTapState()
{
    Rig rig;
    rig.tap(0, 100);
    rig.reel.busy = true;
    rig.tap(150, 200); // would complete a double tap; the reel has the keys
    QVERIFY(!rig.recording());
    QVERIFY(!rig.key(CKey, 0, 210)); // would reset the taps while idle
    rig.reel.busy = false;
    rig.tap(250, 300); // 0.2 s after the first tap's end
    QVERIFY(rig.recording());
}

void TestQuickFloopKeys::recordingKeys()
{
    {
        // Each block has its own rig, so no phase or file carries over from the case before.
        Rig rig;
        rig.qf.activateNimbo();
        QVERIFY(rig.recording());
        // Copied before Escape is pressed, so the path is at hand for checking that the file is
        // gone. Reading the optional relies on the recording having started, which is checked
        // above.
        const QString wav = *rig.qf.outputURL();
        QVERIFY(QFile::exists(wav));
        QVERIFY(!rig.key(CKey, 0));
        QVERIFY(rig.recording());
        // Escape cancels and still reaches the front application.
        QVERIFY(!rig.key(rig.codes.escape, 0));
        QCOMPARE(rig.qf.phase(), QuickFloop::Phase::idle);
        QVERIFY(!QFile::exists(wav));
    }
    {
        Rig rig;
        rig.qf.activateNimbo();
        // Space stops; without an uploader the floop ends at once.
        QVERIFY(!rig.key(rig.codes.space, 0));
        QCOMPARE(rig.qf.phase(), QuickFloop::Phase::idle);
        // Stopping keeps the file and its path, where cancelling deletes the file.
        QVERIFY(QFile::exists(*rig.qf.outputURL()));
        QVERIFY(!rig.audio->lastEngine()->running());
    }
    {
        // The button does nothing while the reel is busy.
        Rig rig;
        rig.reel.busy = true;
        rig.qf.activateNimbo();
        QVERIFY(!rig.recording());
    }
}

void TestQuickFloopKeys::commandJWhileRecording()
{
    Rig rig;
    rig.qf.activateNimbo();
    QVERIFY(rig.key(rig.codes.j, Cmd));
    QCOMPARE(rig.reel.activations, 1);
    // Command-J goes to the reel and leaves the running recording as it is.
    QVERIFY(rig.recording());
    // A second double tap while recording starts nothing new.
    rig.taps("1000-1050,1100-1150");
    QCOMPARE(rig.audio->engineCount(), 1);
}

void TestQuickFloopKeys::disabledTapIsReenabled()
{
    Rig rig;
    // These events report the state of the tap, not a key, so code, flags and time are zero.
    // Neither is swallowed, and each one leads to one re-enable call.
    QVERIFY(!rig.hook->deliver(Type::DisabledByTimeout, 0, 0, 0));
    QVERIFY(!rig.hook->deliver(Type::DisabledByUserInput, 0, 0, 0));
    QCOMPARE(rig.hook->reenableCalls, 2);
}

void TestQuickFloopKeys::monitoringStartsOnceOrPolls()
{
    {
        Rig rig;
        QVERIFY(rig.qf.isActive());
        // The Rig has already started monitoring; a second call while active must not attach the
        // hook again.
        rig.qf.startMonitoring();
        QCOMPARE(rig.hook->attachCalls, 1);
    }
    {
        auto hook = std::make_shared<FakeKeyboardHook>();
        hook->trusted = false;
        QuickFloop::Timing timing;
        // The 80 ms wait below thus spans several polls, and none of them may attach while the
        // hook is untrusted.
        timing.permissionPollMs = 20;
        QuickFloop qf(hook, std::make_shared<FakeAudioBackend>(), timing);
        QStringList lines;
        // Other log lines are dropped here, so the exact comparison of the list below is not upset
        // by unrelated output.
        Log::setSink([&lines](const QString &l) {
            if (l.contains(QStringLiteral("Accessibility")) || l.contains(QStringLiteral("keyboard hook")))
                lines << l;
        });
        qf.startMonitoring();
        QVERIFY(!qf.isActive());
        QTest::qWait(80);
        QCOMPARE(hook->attachCalls, 0);
        hook->trusted = true;
        QTRY_VERIFY(qf.isActive());
        // Three more poll intervals: had polling gone on after the attach, the call count or the
        // log would show it.
        QTest::qWait(60);
        Log::setSink({});
        QCOMPARE(hook->attachCalls, 1);
        QCOMPARE(lines, (QStringList{QStringLiteral("[QuickFloop] Accessibility not yet granted — polling until enabled"),
                                     QStringLiteral("[QuickFloop] Accessibility granted — attaching monitors"),
                                     QStringLiteral("[QuickFloop] test keyboard hook attached (isActive=true)")}));
    }
    {
        auto hook = std::make_shared<FakeKeyboardHook>();
        // Here permission is given but the attach itself fails, which ends in one error line and
        // no polling.
        hook->failAttach = true;
        QuickFloop qf(hook, std::make_shared<FakeAudioBackend>());
        QStringList lines;
        Log::setSink([&lines](const QString &l) { lines << l; });
        qf.startMonitoring();
        Log::setSink({});
        QVERIFY(!qf.isActive());
        // The hook is named as what it is on this system.
        QCOMPARE(lines, QStringList{QStringLiteral(
                            "[QuickFloop] Failed to attach the test keyboard hook — the keyboard likely cannot be read")});
        qf.startMonitoring(); // only a new call tries again
        QCOMPARE(hook->attachCalls, 2);
    }
}

// The hook's setting changes with the reel's state alone, before any key is pressed, so it is
// already right when the next Space or Escape arrives.
void TestQuickFloopKeys::grabsFollowReel()
{
    Rig rig;
    QVERIFY(!rig.hook->swallowSpaceEscape);
    rig.reel.setBusy(true);
    QVERIFY(rig.hook->swallowSpaceEscape);
    rig.reel.setBusy(false);
    QVERIFY(!rig.hook->swallowSpaceEscape);
}

QTEST_MAIN(TestQuickFloopKeys)
#include "tst_quickfloopkeys.moc"
