/*
 * Runs the X11 keyboard hook against a live X server and checks that typed keys start recordings,
 * reach the reel or pass to the focused window. A separate connection, m_display, types through
 * XTEST, so events come from the server and not from a direct call. Time is real here: the waits
 * let events arrive and also count towards the tap limits. Two tests change environment variables
 * to steer the hooks and restore them at the end.
 */
#include "FakeAudioBackend.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "EvdevKeyboardHook.h"
#include "RecordedKeySequences.h"
#include "SessionKeyboardHook.h"
#include "X11KeyboardHook.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// The real X11 hook on a virtual X server, with keys typed through XTEST.
class TestQuickFloopX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void keyCodesComeFromTheKeymap();
    void doubleTapOfRightSuperStartsRecording();
    void superJGoesToTheReelOnly();
    void withoutDisplayTheHookStaysOff();
    void recordedSequences_data();
    void recordedSequences();
    void sessionPicksTheHookThatSeesItsKeys_data();
    void sessionPicksTheHookThatSeesItsKeys();

private:
    void press(KeySym sym, bool down);
    void tapKey(KeySym sym);
    Display *m_display = nullptr;
};

void TestQuickFloopX11::initTestCase()
{
    m_display = XOpenDisplay(nullptr);
    // Skipping in initTestCase skips every test of the class.
    if (!m_display)
        QSKIP("no X display");
    // XTestQueryExtension demands four output arguments; just its return value matters here.
    int a, b, c, d;
    if (!XTestQueryExtension(m_display, &a, &b, &c, &d))
        QSKIP("the X server has no XTEST extension");
}

void TestQuickFloopX11::cleanupTestCase()
{
    // Null when no display could be opened, and XCloseDisplay needs a valid connection.
    if (m_display)
        XCloseDisplay(m_display);
}

void TestQuickFloopX11::press(KeySym sym, bool down)
{
    // XTEST sends key codes, so the symbol is looked up in the server's own keymap first.
    XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), down ? True : False, CurrentTime);
    // Without the flush the request could sit in the client's buffer while the test waits for its
    // effect.
    XFlush(m_display);
    QTest::qWait(20);
}

void TestQuickFloopX11::tapKey(KeySym sym)
{
    // The wait in press() makes the tap last about 20 ms, far below the 300 ms limit.
    press(sym, true);
    press(sym, false);
}

void TestQuickFloopX11::keyCodesComeFromTheKeymap()
{
    X11KeyboardHook hook;
    QVERIFY(hook.isTrusted());
    QVERIFY(hook.attach([](const KeyboardHook::Event &) { return false; }));
    // On X11 the right Super key plays the part of right Command.
    QCOMPARE(hook.keyCodes().rightCommand, int(XKeysymToKeycode(m_display, XK_Super_R)));
    QCOMPARE(hook.keyCodes().j, int(XKeysymToKeycode(m_display, XK_j)));
    QCOMPARE(hook.keyCodes().space, int(XKeysymToKeycode(m_display, XK_space)));
    QCOMPARE(hook.keyCodes().escape, int(XKeysymToKeycode(m_display, XK_Escape)));
}

void TestQuickFloopX11::doubleTapOfRightSuperStartsRecording()
{
    auto audio = std::make_shared<FakeAudioBackend>();
    QuickFloop qf(std::make_shared<X11KeyboardHook>(), audio);
    qf.startMonitoring();
    QVERIFY(qf.isActive());
    // Left Super taps never count.
    tapKey(XK_Super_L);
    tapKey(XK_Super_L);
    QTest::qWait(100);
    QCOMPARE(qf.phase(), QuickFloop::Phase::idle);
    // Longer than the 400 ms allowed between taps, so nothing typed so far can pair with the taps
    // that follow.
    QTest::qWait(450);
    tapKey(XK_Super_R);
    tapKey(XK_Super_R);
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
    // Space ends it (no uploader here, so the floop is over at once).
    tapKey(XK_space);
    QTRY_COMPARE(qf.phase(), QuickFloop::Phase::idle);
}

void TestQuickFloopX11::superJGoesToTheReelOnly()
{
    QLineEdit edit;
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    // Focus is set directly, since a virtual server may have no window manager to act on
    // activateWindow().
    XSetInputFocus(m_display, Window(edit.winId()), RevertToParent, CurrentTime);
    XFlush(m_display);
    QTRY_VERIFY(edit.hasFocus());

    FakeReel reel;
    QuickFloop qf(std::make_shared<X11KeyboardHook>(), std::make_shared<FakeAudioBackend>());
    qf.reelDelegate = &reel;
    qf.startMonitoring();
    QVERIFY(qf.isActive());

    // Shows first that the editor does receive typed keys; without this, the missing "j" further
    // down would prove nothing.
    tapKey(XK_j);
    QTRY_COMPARE(edit.text(), QStringLiteral("j"));
    press(XK_Super_L, true);
    tapKey(XK_j);
    press(XK_Super_L, false);
    QTRY_COMPARE(reel.activations, 1);
    // Gives a "j" that slipped through time to reach the editor before its text is compared.
    QTest::qWait(100);
    QCOMPARE(edit.text(), QStringLiteral("j")); // swallowed

    // While the reel is busy Space is its own, and the editor does not see it.
    reel.setBusy(true);
    // The change of state has to reach the X server before the next key is typed.
    QTest::qWait(50);
    tapKey(XK_space);
    QTRY_COMPARE(reel.spaces, 1);
    QTest::qWait(100);
    QCOMPARE(edit.text(), QStringLiteral("j"));
    reel.setBusy(false);
    QTest::qWait(50);
    tapKey(XK_space);
    QTRY_COMPARE(edit.text(), QStringLiteral("j "));
    QCOMPARE(reel.spaces, 1);
}

void TestQuickFloopX11::withoutDisplayTheHookStaysOff()
{
    // A copy of the value, to be put back after the test; m_display is already open and is not
    // affected by the change.
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":9999");
    X11KeyboardHook hook;
    QVERIFY(!hook.isTrusted());
    QVERIFY(!hook.attach([](const KeyboardHook::Event &) { return false; }));
    qputenv("DISPLAY", saved);
}

void TestQuickFloopX11::recordedSequences_data()
{
    QTest::addColumn<int>("index");
    const QList<RecordedKeys::Sequence> all = RecordedKeys::sequences();
    // Rows carry just the index, and the test fetches the sequence again by it. Sequences not
    // marked as playable in real time are left out.
    for (int i = 0; i < all.size(); ++i) {
        if (all[i].playableInRealTime)
            QTest::newRow(all[i].name) << i;
    }
}

// The same sequences as the device hook's test, typed in real time through XTEST.
void TestQuickFloopX11::recordedSequences()
{
    QFETCH(int, index);
    const RecordedKeys::Sequence sequence = RecordedKeys::sequences().at(index);
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    QuickFloop qf(std::make_shared<X11KeyboardHook>(), audio);
    qf.startMonitoring();
    QVERIFY(qf.isActive());
    QElapsedTimer clock;
    clock.start();
    for (const RecordedKeys::Stroke &s : sequence.strokes) {
        // Strokes are timed against one clock, so small delays do not add up: a stroke due at 300
        // ms waits 10 ms if 290 have passed, and a late one goes out at once.
        const qint64 wait = s.atMs - clock.elapsed();
        if (wait > 0)
            QTest::qWait(int(wait));
        const KeySym sym = s.key == RecordedKeys::Key::RightSuper  ? XK_Super_R
                           : s.key == RecordedKeys::Key::LeftSuper ? XK_Super_L
                                                                    : XK_c;
        // Sent directly and not through press(), whose 20 ms wait would shift the recorded timing.
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), s.down ? True : False, CurrentTime);
        XFlush(m_display);
    }
    if (sequence.startsRecording) {
        QTRY_COMPARE(qf.phase(), QuickFloop::Phase::recording);
    } else {
        // An unwanted start would need a moment to show, so the phase is not compared right away.
        QTest::qWait(150);
        QCOMPARE(qf.phase(), QuickFloop::Phase::idle);
    }
}

void TestQuickFloopX11::sessionPicksTheHookThatSeesItsKeys_data()
{
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<bool>("x11");
    QTest::newRow("X11 session") << QByteArray("x11") << QByteArray() << true;
    QTest::newRow("Wayland session") << QByteArray("wayland") << QByteArray() << false;
    // The session type is empty here, so the Wayland display alone must decide.
    QTest::newRow("Wayland display set") << QByteArray("") << QByteArray("wayland-0") << false;
}

void TestQuickFloopX11::sessionPicksTheHookThatSeesItsKeys()
{
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(bool, x11);
    const QByteArray savedType = qgetenv("XDG_SESSION_TYPE"), savedWayland = qgetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", sessionType);
    qputenv("WAYLAND_DISPLAY", waylandDisplay);
    const std::shared_ptr<KeyboardHook> hook = SessionKeyboardHook::create();
    QCOMPARE(bool(dynamic_cast<X11KeyboardHook *>(hook.get())), x11);
    QCOMPARE(bool(dynamic_cast<EvdevKeyboardHook *>(hook.get())), !x11);
    // The X11 hook needs no hint about access, while the device hook comes with one.
    QCOMPARE(SessionKeyboardHook::accessHint().isEmpty(), x11);
    // Without a usable X display the device hook is the fallback.
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":9999");
    // Holds for every row, the X11 session included, because no server answers at the display set
    // above.
    QVERIFY(dynamic_cast<EvdevKeyboardHook *>(SessionKeyboardHook::create().get()));
    qputenv("DISPLAY", savedDisplay);
    qputenv("XDG_SESSION_TYPE", savedType);
    qputenv("WAYLAND_DISPLAY", savedWayland);
}

QTEST_MAIN(TestQuickFloopX11)
#include "tst_quickfloopx11.moc"
