/*
 * Drives the onboarding window through Qt Test, from the bare step table up to whole windows that
 * are clicked, closed, faded and compared as pictures. The window cases build a FloopAccount and
 * an OnboardingWindow, move the view with clicks or setStep, and find widgets by object name under
 * the view or its current step view. What changes over time (fades, step transitions, a photograph
 * still decoding, a device answer) is waited for with the QTRY macros; what must hold at once is
 * compared directly. The callback handed to the window tells a case that onboarding has finished.
 */
#include "CameraStep.h"
#include "DoneStep.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "KeychainHelper.h"
#include "EditorialBackdrop.h"
#include "EditorialField.h"
#include "Eyebrow.h"
#include "FloopAccount.h"
#include "GridOverlay.h"
#include "MicStep.h"
#include "OnboardingFlow.h"
#include "OnboardingView.h"
#include "OnboardingWindow.h"
#include "PrimaryButton.h"
#include "ProfileStep.h"
#include "Settings.h"
#include "TestHome.h"
#include "Theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QAudioDevice>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPushButton>
#include <QSignalSpy>
#include "LayoutCheck.h"

#include <QTest>

#include <chrono>
#include <future>

namespace {
// Names a step for the picture files and failure texts of renderEveryStep. With no default label,
// a compiler that checks enum switches can point out a step added later; until it is listed here
// it gives an empty string.
QString stepName(OnboardingStep s)
{
    switch (s) {
    case OnboardingStep::welcome: return QStringLiteral("welcome");
    case OnboardingStep::connect: return QStringLiteral("connect");
    case OnboardingStep::profile: return QStringLiteral("profile");
    case OnboardingStep::friends: return QStringLiteral("friends");
    case OnboardingStep::mic: return QStringLiteral("mic");
    case OnboardingStep::camera: return QStringLiteral("camera");
    case OnboardingStep::done: return QStringLiteral("done");
    }
    return {};
}

// Searches all descendants, not just direct children, and gives null when none has both the name
// and the type. The object names set by the step widgets are therefore part of what these cases
// depend on.
template <typename T> T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// Looks under the current step view, so it presses the button of the step the view is on now. A
// failed QVERIFY returns from this helper alone: the failure is recorded, but the calling case
// runs on.
void clickPrimary(OnboardingView *view)
{
    auto *button = child<PrimaryButton>(view->stepView(), "primaryButton");
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}
} // namespace

// Qt Test runs the private slots as cases in the order they are declared, with init and cleanup
// around each one and initTestCase once before them all.
class TestOnboardingFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // No sound server: the machine's microphones (if any) are not seen.
        qputenv("PULSE_SERVER", "unix:/nonexistent/fg-no-sound-server");
    }
    // The new home must be in place before the keychain is read again, so that a case does not
    // start from entries an earlier one set, such as the token in profileAndGreeting.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        KeychainHelper::reloadFromDisk();
    }
    // Dropped here rather than left to the next init: assigning over a live home would build the
    // new one before the old one is destroyed.
    void cleanup() { m_home.reset(); }

    void flowTable();
    void headerAndBackdropPerStep();
    void backdropPhotoPreparedAhead();
    void photoStillComingIsNotWaitedFor();
    void backdropGreyLevels();
    void walkThroughAndFinish();
    void openerMayDeleteTheWindowOnFinish();
    void closingEarlyCompletesNothing();
    void permissionStepsNeedTwoPresses();
    void missingDeviceIsSaidPlainly();
    void profileAndGreeting();
    void components();
    void renderEveryStep();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestOnboardingFlow::flowTable()
{
    using St = OnboardingStep;
    // Columns are the step, the one after it, the one Back leads to, and the counter. An empty
    // counter stands for two things below: no counter is shown, and the backdrop is at full
    // opacity instead of 0.35. The numbers go from 3 / 7 for friends to 5 / 7 for mic; no step
    // shows 4 / 7.
    const QList<std::tuple<St, std::optional<St>, std::optional<St>, QString>> table{
        {St::welcome, St::connect, std::nullopt, QString()},
        {St::connect, St::profile, St::welcome, QStringLiteral("1 / 7")},
        {St::profile, St::friends, St::connect, QStringLiteral("2 / 7")},
        {St::friends, St::mic, St::profile, QStringLiteral("3 / 7")},
        {St::mic, St::camera, St::friends, QStringLiteral("5 / 7")},
        {St::camera, St::done, St::mic, QStringLiteral("6 / 7")},
        {St::done, std::nullopt, std::nullopt, QString()},
    };
    for (const auto &[step, next, back, counter] : table) {
        QCOMPARE(OnboardingFlow::next(step), next);
        QCOMPARE(OnboardingFlow::back(step), back);
        QCOMPARE(OnboardingFlow::showsCounter(step), !counter.isEmpty());
        if (!counter.isEmpty())
            QCOMPARE(OnboardingFlow::counterText(step), counter);
        QCOMPARE(OnboardingFlow::backdropOpacity(step), counter.isEmpty() ? 1.0 : 0.35);
    }
}

void TestOnboardingFlow::headerAndBackdropPerStep()
{
    FloopAccount account;
    OnboardingWindow window(account, {});
    window.show();
    OnboardingView *view = window.view();
    QCOMPARE(window.windowTitle(), QStringLiteral("Welcome to Floop-Grip"));
    QCOMPARE(window.size(), QSize(520, 720));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QCOMPARE(view->step(), OnboardingStep::welcome);
    // isVisible is false for any child of a hidden window, so these two checks mean something only
    // because the window was shown first.
    QVERIFY(!child<QPushButton>(view, "backButton")->isVisible());
    QVERIFY(!child<QLabel>(view, "stepCounter")->isVisible());
    QCOMPARE(child<QLabel>(view, "mastheadTagline")->text(), QStringLiteral("AGENTIC SOCIAL MEDIA"));
    QCOMPARE(view->backdrop()->backdropOpacity(), 1.0);
    QVERIFY(view->backdrop()->hasPhoto());

    clickPrimary(view);
    QCOMPARE(view->step(), OnboardingStep::connect);
    QVERIFY(child<QPushButton>(view, "backButton")->isVisible());
    QCOMPARE(child<QLabel>(view, "stepCounter")->text(), QStringLiteral("1 / 7"));
    // The step and its counter change within the click, but the backdrop fades to its new opacity,
    // so this value has to be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(view->backdrop()->backdropOpacity(), 0.35, 3000);

    QTest::mouseClick(child<QPushButton>(view, "backButton"), Qt::LeftButton);
    QCOMPARE(view->step(), OnboardingStep::welcome);
    // Returning builds a fresh step.
    QTRY_COMPARE_WITH_TIMEOUT(view->backdrop()->backdropOpacity(), 1.0, 3000);
}

// The first run starts decoding the window's photograph before it builds the
// window: the window shows that photograph once it has come; a later window
// decodes its own, and one prepared for another size is not taken.
void TestOnboardingFlow::backdropPhotoPreparedAhead()
{
    const QSize shown(OnboardingView::width, OnboardingView::height);
    const QImage decoded = EditorialBackdrop::loadPhoto(shown);
    QVERIFY(!decoded.isNull());
    // The decoded picture must cover the shown size in both directions yet stay under twice its
    // width. For a shown width of 520 that allows 520 to 1039 pixels.
    QVERIFY(decoded.width() >= shown.width() && decoded.height() >= shown.height());
    QVERIFY(decoded.width() < 2 * shown.width());

    // Either way the window looks the same, the backdrop drawn ahead or not.
    FloopAccount account;
    OnboardingWindow::prepare();
    QImage prepared;
    {
        OnboardingWindow first(account, {});
        // The prepared photograph may still be decoding when the window is built, hence the wait
        // before its pixels are compared.
        QTRY_VERIFY_WITH_TIMEOUT(first.view()->backdrop()->isSettled(), 10000);
        QCOMPARE(first.view()->backdrop()->photo(), decoded);
        prepared = first.grab().toImage();
    }
    {
        OnboardingWindow second(account, {});
        // Compared without a wait: a window that decodes its own photograph has it as soon as it
        // is built.
        QCOMPARE(second.view()->backdrop()->photo(), decoded);
        QCOMPARE(second.grab().toImage(), prepared);
    }
    // And as it fades, where the photograph is drawn scaled rather than the
    // frame drawn ahead.
    OnboardingWindow::prepare();
    // The order of these two matters: the first window built takes the prepared photograph, which
    // leaves the second to decode its own.
    OnboardingWindow ahead(account, {});
    OnboardingWindow own(account, {});
    for (OnboardingWindow *w : {&ahead, &own}) {
        QTRY_VERIFY_WITH_TIMEOUT(w->view()->backdrop()->isSettled(), 10000);
        // 0.5 lies between the resting opacities 0.35 and 1.0, so both windows are compared at a
        // value seen only during a fade.
        w->view()->backdrop()->setBackdropOpacity(0.5);
    }
    QCOMPARE(ahead.grab().toImage(), own.grab().toImage());
    EditorialBackdrop::preparePhoto(QSize(40, 60), Qt::black);
    OnboardingWindow third(account, {});
    QCOMPARE(third.view()->backdrop()->photo(), decoded);
}

// The window is drawn before its photograph is ready: the backdrop comes in
// once it is, and then looks as if it had been there from the start.
void TestOnboardingFlow::photoStillComingIsNotWaitedFor()
{
    const QSize shown(OnboardingView::width, OnboardingView::height);
    // Holds the loader back until the case releases it, so the window is certain to be built and
    // drawn while the photograph is still missing. The shared future can be copied, and so can the
    // loader that captures it.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    EditorialBackdrop::preparePhoto(shown, Theme::bg(), [released](const QSize &size) {
        // wait_for only waits and never reads the result. If a check fails before set_value, the
        // promise is destroyed unset and get would throw; this call just returns. The limit also
        // frees the loader if nothing releases it.
        released.wait_for(std::chrono::seconds(10));
        return EditorialBackdrop::loadPhoto(size);
    });
    FloopAccount account;
    OnboardingWindow window(account, {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    EditorialBackdrop *backdrop = window.view()->backdrop();
    // A window that blocked on the loader would sit out its 10 seconds and then have the
    // photograph, so it would fail here instead of hanging the run.
    QVERIFY2(!backdrop->hasPhoto(), "the window waited for its photograph");
    QVERIFY(!backdrop->isSettled());
    const QImage without = window.grab().toImage();
    release.set_value();
    QTRY_VERIFY_WITH_TIMEOUT(backdrop->isSettled(), 10000);
    QVERIFY(backdrop->hasPhoto());
    const QImage settled = window.grab().toImage();
    // Shows that the photograph really changes the pixels; otherwise the comparison with the
    // second window could pass with no photograph drawn in either.
    QVERIFY(settled != without);
    OnboardingWindow own(account, {});
    QCOMPARE(settled, own.grab().toImage());
}

// Each expected grey is (grey - 127.5) * 1.08 + 127.5, rounded and held to 0..255. For 100 that is
// 97.8, so 98; for 200 it is 205.8, so 206. Black would come to -10.2 and white to 265.2, which
// are cut to 0 and 255. Pure red gives 84, which fits a grey of 87 before the contrast (83.76).
void TestOnboardingFlow::backdropGreyLevels()
{
    // grey in, grey out with the photograph's contrast (1.08 about 127.5)
    const QList<std::pair<QRgb, int>> table{
        {qRgb(0, 0, 0), 0},       {qRgb(100, 100, 100), 98}, {qRgb(128, 128, 128), 128},
        {qRgb(200, 200, 200), 206}, {qRgb(255, 255, 255), 255}, {qRgb(255, 0, 0), 84},
    };
    // One pixel per table entry in a single row, so the column is also the table index.
    QImage in(int(table.size()), 1, QImage::Format_RGB32);
    for (int i = 0; i < table.size(); ++i)
        in.setPixel(i, 0, table.at(i).first);
    const QImage out = EditorialBackdrop::desaturated(in, 1.08);
    for (int i = 0; i < table.size(); ++i)
        QCOMPARE(out.pixel(i, 0), qRgb(table.at(i).second, table.at(i).second, table.at(i).second));
}

void TestOnboardingFlow::walkThroughAndFinish()
{
    FloopAccount account;
    bool completeSeen = false;
    int calls = 0;
    OnboardingWindow window(account, [&] {
        ++calls;
        // Read inside the callback, so it records whether the account was already marked complete
        // when the opener was told, not merely some time afterwards.
        completeSeen = account.onboardingComplete();
    });
    window.show();
    OnboardingView *view = window.view();
    view->setStep(OnboardingStep::friends);
    QTest::mouseClick(child<QPushButton>(view->stepView(), "skipButton"), Qt::LeftButton);
    QCOMPARE(view->step(), OnboardingStep::mic);
    QCOMPARE(child<QLabel>(view, "stepCounter")->text(), QStringLiteral("5 / 7"));
    QTest::mouseClick(child<QPushButton>(view, "backButton"), Qt::LeftButton);
    QCOMPARE(view->step(), OnboardingStep::friends);
    view->setStep(OnboardingStep::camera);
    QTest::mouseClick(child<QPushButton>(view, "backButton"), Qt::LeftButton);
    QCOMPARE(view->step(), OnboardingStep::mic);

    view->setStep(OnboardingStep::done);
    QVERIFY(!child<QPushButton>(view, "backButton")->isVisible());
    QVERIFY(!account.onboardingComplete());
    clickPrimary(view);
    // The account is marked within the click itself, while the callback may come later from the
    // event loop; that is why only the call count is waited for.
    QVERIFY(account.onboardingComplete());
    QTRY_COMPARE(calls, 1);
    QVERIFY(completeSeen);
    // Reads the stored setting as well as the account's own answer. The fallback is false, so a
    // key that was never written fails the check.
    QVERIFY(Settings::boolean(FloopAccount::onboardingCompleteKey, false));
}

void TestOnboardingFlow::openerMayDeleteTheWindowOnFinish()
{
    FloopAccount account;
    std::unique_ptr<OnboardingWindow> window;
    // The callback destroys the very window that calls it, so the window must not touch its own
    // members once the call is made. The pointer is captured by reference, which lets the lambda
    // see the window assigned by this same statement.
    window = std::make_unique<OnboardingWindow>(account, [&] { window.reset(); });
    window->show();
    window->view()->setStep(OnboardingStep::done);
    clickPrimary(window->view());
    QTRY_VERIFY(!window);
}

void TestOnboardingFlow::closingEarlyCompletesNothing()
{
    FloopAccount account;
    int calls = 0;
    OnboardingWindow window(account, [&] { ++calls; });
    window.show();
    window.view()->setStep(OnboardingStep::mic);
    // close returns true only if the window accepted the close, so a step that refused to be left
    // would fail here.
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    QCOMPARE(calls, 0);
    QVERIFY(!account.onboardingComplete());
}

void TestOnboardingFlow::permissionStepsNeedTwoPresses()
{
    // One permission step: its heading, the button text before the user has asked, and the step
    // the second press leads to.
    struct Case {
        OnboardingStep step;
        QString eyebrow, request;
        OnboardingStep after;
    };
    const QList<Case> cases{{OnboardingStep::mic, QStringLiteral("STEP 05 \u2014 VOICE"), QStringLiteral("ENABLE MICROPHONE"),
                             OnboardingStep::camera},
                            {OnboardingStep::camera, QStringLiteral("STEP 06 \u2014 VISION"),
                             QStringLiteral("ENABLE CAMERA"), OnboardingStep::done}};
    for (const Case &c : cases) {
        FloopAccount account;
        OnboardingWindow window(account, {});
        window.show();
        OnboardingView *view = window.view();
        view->setStep(c.step);
        // The pointer is kept across the first press because the step changes the text of this
        // same button and does not replace it.
        auto *button = child<PrimaryButton>(view->stepView(), "primaryButton");
        QCOMPARE(child<QLabel>(view->stepView(), "eyebrow")->text(), c.eyebrow);
        QCOMPARE(button->text(), c.request);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(view->step(), c.step); // the answer never advances by itself
        // The answer to the request may arrive after the click has returned, so the new text is
        // waited for.
        QTRY_COMPARE(button->text(), QStringLiteral("CONTINUE"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(view->step(), c.after);
        if (c.step == OnboardingStep::camera) {
            // Back to the microphone asks again.
            view->setStep(OnboardingStep::camera);
            QTest::mouseClick(child<QPushButton>(view, "backButton"), Qt::LeftButton);
            QCOMPARE(child<PrimaryButton>(view->stepView(), "primaryButton")->text(), QStringLiteral("ENABLE MICROPHONE"));
        }
    }
}

void TestOnboardingFlow::missingDeviceIsSaidPlainly()
{
    struct Case {
        OnboardingStep step;
        bool present;
        QString said;
        OnboardingStep after;
    };
    const QList<Case> cases{
        {OnboardingStep::mic, !QMediaDevices::audioInputs().isEmpty(),
         QStringLiteral("No microphone found. Plug one in to be heard in calls and to record floops; you can go on "
                        "without one for now."),
         OnboardingStep::camera},
        {OnboardingStep::camera, !QMediaDevices::videoInputs().isEmpty(),
         QStringLiteral("No camera found. Plug one in to be seen in calls and to record reels; you can go on without "
                        "one for now."),
         OnboardingStep::done}};
    for (const Case &c : cases) {
        // Skips one device with a warning instead of using QSKIP, which would end the whole case
        // and leave the other device unchecked.
        if (c.present) {
            qWarning("this machine shows a device of step %d: its missing note is not seen here", int(c.step));
            continue;
        }
        FloopAccount account;
        OnboardingWindow window(account, {});
        window.show();
        OnboardingView *view = window.view();
        view->setStep(c.step);
        // Gives an empty string both when the note does not exist and when it is hidden, so the
        // checks do not depend on how the step keeps it off the screen.
        const auto said = [view] {
            auto *note = child<QLabel>(view->stepView(), "deviceMissing");
            return note && note->isVisible() ? note->text() : QString();
        };
        // Nothing is said before the user asks for the device.
        QCOMPARE(said(), QString());
        clickPrimary(view);
        // The note is read only after the button has turned to CONTINUE, when the step has dealt
        // with the request.
        QTRY_COMPARE(child<PrimaryButton>(view->stepView(), "primaryButton")->text(), QStringLiteral("CONTINUE"));
        QCOMPARE(said(), c.said);
        QVERIFY(LayoutCheck::problems(view->stepView()).isEmpty());
        // A missing device must not hold the user up: the second press moves on just as it does
        // with a device.
        clickPrimary(view);
        QCOMPARE(view->step(), c.after);
    }
}

void TestOnboardingFlow::profileAndGreeting()
{
    FloopAccount account;
    // Both steps are built before the account has a profile, so the later checks show that they
    // follow the account's changes and do not just read it once.
    ProfileStep profile(account, {});
    profile.show();
    QVERIFY(child<QWidget>(&profile, "spinner")->isVisible());
    QVERIFY(!child<QLabel>(&profile, "fullName")->isVisible());
    DoneStep done(account, {});
    QCOMPARE(child<QLabel>(&done, "greeting")->text(), QStringLiteral("welcome,\nfriend"));

    // The profile arrives while the steps are on screen.
    FakeHttpServer platform;
    // The name is in mixed case to tell the two displays apart: Coder7 becomes @CODER7 in the
    // handle and coder7 in the greeting. The empty bio must hide its label, and the odd avatar
    // address must not keep the rest of the profile from showing.
    platform.on("GET", QStringLiteral("/user"),
                FakeResponse::json(200, QByteArray(R"({"status":"success","user":{"userid":"u-1","username":"Coder7","full_name":"Ada Coder",)"
                                                   R"("avatar_url":"::bad","bio":""}})")));
    // The variable has to be set before Endpoints::reload, and the pair is undone the same way
    // after the fetch, so later cases do not point at a server that is gone.
    qputenv("FG_PLATFORM_API_URL", platform.baseUrl().toUtf8());
    Endpoints::reload();
    KeychainHelper::set(QStringLiteral("tok"), KeychainHelper::accessTokenKey);
    QVERIFY(QCoro::waitFor(account.fetchProfile()));
    qunsetenv("FG_PLATFORM_API_URL");
    Endpoints::reload();
    QVERIFY(!child<QWidget>(&profile, "spinner")->isVisible());
    QCOMPARE(child<QLabel>(&profile, "fullName")->text(), QStringLiteral("Ada Coder"));
    QCOMPARE(child<QLabel>(&profile, "handle")->text(), QStringLiteral("@CODER7"));
    QVERIFY(!child<QLabel>(&profile, "bio")->isVisible());
    QCOMPARE(child<QLabel>(&done, "greeting")->text(), QStringLiteral("welcome,\ncoder7"));

    OnboardingWindow window(account, {});
    window.show();
    window.view()->setStep(OnboardingStep::profile);
    // Layout is judged at rest, since a step still moving in could be reported as cut or
    // overlapping.
    QTRY_VERIFY(!window.view()->inTransition());
    const QStringList problems = LayoutCheck::problems(&window);
    // Saved before the check, so a failing layout still leaves a picture to look at.
    LayoutCheck::savePicture(&window, QStringLiteral("onboarding-profile-loaded"));
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
}

void TestOnboardingFlow::components()
{
    QCOMPARE(Eyebrow(QStringLiteral("Step 02 \u2014 You")).text(), QStringLiteral("STEP 02 \u2014 YOU"));

    int pressed = 0;
    PrimaryButton enabled(QStringLiteral("Get Started"), false, [&] { ++pressed; });
    PrimaryButton disabled(QStringLiteral("Get Started"), true, [&] { ++pressed; });
    // These buttons are never shown or laid out, so they get a size by hand; mouseClick aims at
    // the middle of the widget.
    enabled.resize(200, 44);
    disabled.resize(200, 44);
    QCOMPARE(enabled.text(), QStringLiteral("GET STARTED"));
    QTest::mouseClick(&enabled, Qt::LeftButton);
    QTest::mouseClick(&disabled, Qt::LeftButton);
    QCOMPARE(pressed, 1);

    // Flipping the secure flag keeps what was typed; Return without a submit
    // action does nothing.
    EditorialField field(QStringLiteral("PASSWORD"), QString(), true);
    QTest::keyClicks(field.input(), QStringLiteral("s3cret"));
    QCOMPARE(field.input()->echoMode(), QLineEdit::Password);
    field.setSecure(false);
    QCOMPARE(field.text(), QStringLiteral("s3cret"));
    QTest::keyClick(field.input(), Qt::Key_Return);
    int submitted = 0;
    field.onSubmit = [&] { ++submitted; };
    QTest::keyClick(field.input(), Qt::Key_Return);
    QCOMPARE(submitted, 1);

    // The counts fit lines every 56 units from 0, with none on the far edge. A width of 56 gives x
    // = 0 only, and a height of 100 gives y = 0 and 56. For 520 by 720 that is 10 vertical lines
    // (0 to 504) and 13 horizontal ones (0 to 672). Vertical lines come first in the list.
    QCOMPARE(GridOverlay::lines(QSizeF(56, 100)).count(), 1 + 2);
    QCOMPARE(GridOverlay::lines(QSizeF(56, 100)).first(), QLineF(0, 0, 0, 100));
    QCOMPARE(GridOverlay::lines(QSizeF(520, 720)).count(), 10 + 13);
    QVERIFY(GridOverlay::lines(QSizeF(0, 0)).isEmpty());
}

void TestOnboardingFlow::renderEveryStep()
{
    FloopAccount account;
    OnboardingWindow window(account, {});
    window.show();
    for (OnboardingStep s : OnboardingFlow::allSteps()) {
        window.view()->setStep(s);
        QTRY_VERIFY(!window.view()->inTransition());
        // Each step at the window's real size: nothing cut, nothing overlapping.
        const QStringList problems = LayoutCheck::problems(&window);
        LayoutCheck::savePicture(&window, QStringLiteral("onboarding-%1").arg(stepName(s)));
        QVERIFY2(problems.isEmpty(), qPrintable(stepName(s) + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
        // The main buttons take the width the design gives them, not their text's.
        const int wanted = s == OnboardingStep::welcome || s == OnboardingStep::done ? 200
                           : s == OnboardingStep::profile                          ? 260
                                                                                   : 0;
        // Zero stands for a step whose button width is not checked here.
        if (wanted) {
            QWidget *step = window.view()->findChild<QWidget *>(QStringLiteral("primaryButton"));
            QList<QWidget *> shown;
            for (QWidget *b : window.view()->findChildren<QWidget *>(QStringLiteral("primaryButton")))
                if (b->isVisible())
                    shown << b;
            QVERIFY(step);
            // Buttons of hidden views can also carry this name, so only visible ones are gathered.
            // Exactly one must remain, which also shows that no earlier step is still on screen
            // after the transition.
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown.first()->width(), wanted);
        }
    }
}

// Creates a QApplication, which widgets need. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(TestOnboardingFlow)
#include "tst_onboardingflow.moc"
