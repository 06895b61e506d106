#include "FakeAudioBackend.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "X11KeyboardHook.h"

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

private:
    void press(KeySym sym, bool down);
    void tapKey(KeySym sym);
    Display *m_display = nullptr;
};

void TestQuickFloopX11::initTestCase()
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        QSKIP("no X display");
    int a, b, c, d;
    if (!XTestQueryExtension(m_display, &a, &b, &c, &d))
        QSKIP("the X server has no XTEST extension");
}

void TestQuickFloopX11::cleanupTestCase()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void TestQuickFloopX11::press(KeySym sym, bool down)
{
    XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), down ? True : False, CurrentTime);
    XFlush(m_display);
    QTest::qWait(20);
}

void TestQuickFloopX11::tapKey(KeySym sym)
{
    press(sym, true);
    press(sym, false);
}

void TestQuickFloopX11::keyCodesComeFromTheKeymap()
{
    X11KeyboardHook hook;
    QVERIFY(hook.isTrusted());
    QVERIFY(hook.attach([](const KeyboardHook::Event &) { return false; }));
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
    XSetInputFocus(m_display, Window(edit.winId()), RevertToParent, CurrentTime);
    XFlush(m_display);
    QTRY_VERIFY(edit.hasFocus());

    FakeReel reel;
    QuickFloop qf(std::make_shared<X11KeyboardHook>(), std::make_shared<FakeAudioBackend>());
    qf.reelDelegate = &reel;
    qf.startMonitoring();
    QVERIFY(qf.isActive());

    tapKey(XK_j);
    QTRY_COMPARE(edit.text(), QStringLiteral("j"));
    press(XK_Super_L, true);
    tapKey(XK_j);
    press(XK_Super_L, false);
    QTRY_COMPARE(reel.activations, 1);
    QTest::qWait(100);
    QCOMPARE(edit.text(), QStringLiteral("j")); // swallowed

    // While the reel is busy Space is its own, and the editor does not see it.
    reel.setBusy(true);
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
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":9999");
    X11KeyboardHook hook;
    QVERIFY(!hook.isTrusted());
    QVERIFY(!hook.attach([](const KeyboardHook::Event &) { return false; }));
    qputenv("DISPLAY", saved);
}

QTEST_MAIN(TestQuickFloopX11)
#include "tst_quickfloopx11.moc"
