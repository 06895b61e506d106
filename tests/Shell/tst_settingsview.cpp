/*
 * Builds the settings view over a real account and audio recorder, with a fake audio backend, a
 * fake HTTP server and a set of callbacks standing in for the desktop. Each test finds widgets by
 * object name, clicks or triggers them, and then reads the effect from the recorder or from a Desk
 * record that the callbacks write to. The tests cover the account card, the input device menu, the
 * states without devices or microphone access, and the version, website and quit controls.
 */
#include "SettingsView.h"

#include "AudioRecorder.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "KeychainHelper.h"
#include "TestHome.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QCoro/QCoroTask>

namespace {
// The full name carries markup on purpose, so that the account test can tell plain text from
// rendered rich text.
const QByteArray kProfile = R"({"status":"success","user":{"userid":"u-1","username":"alice","full_name":"Alice <b>A</b>",)"
                            R"("avatar_url":"","bio":""},"follower_count":1,"following_count":2})";
}

class TestSettingsView : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_server;
    std::shared_ptr<FakeAudioBackend> m_audio;

    // Holds both sides of the fake desktop: authorized and defaultName are answers a test sets in
    // advance, while requests, opened and terminations record what the view asked for.
    struct Desk {
        bool authorized = true;
        int requests = 0;
        QString defaultName;
        QList<QUrl> opened;
        int terminations = 0;
    };

    // The callbacks capture d by reference, so the Desk must outlive the view; the tests declare
    // it first for that reason. It also means a test can change d later and the next callback sees
    // the new value.
    SettingsView::Desktop desktopOf(Desk &d)
    {
        SettingsView::Desktop desktop;
        desktop.microphoneAuthorized = [&d] { return d.authorized; };
        desktop.requestMicrophoneAccess = [&d] { ++d.requests; };
        desktop.defaultInputName = [&d] { return d.defaultName; };
        desktop.openUrl = [&d](const QUrl &u) { d.opened << u; };
        desktop.terminate = [&d] { ++d.terminations; };
        return desktop;
    }

    // Searches the whole widget tree for an object with both this name and this type. It returns
    // null when there is none, which the tests use to check that a widget is absent.
    template <typename T> static T *child(QWidget &view, const char *name)
    {
        return view.findChild<T *>(QString::fromLatin1(name));
    }

private slots:
    // Runs before each test. The server has to exist before its address goes into the environment,
    // and the variables have to be set before Endpoints::reload reads them. The fresh audio
    // backend keeps one test's devices out of the next.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_server = std::make_unique<FakeHttpServer>();
        qputenv("FG_PLATFORM_API_URL", m_server->baseUrl().toUtf8());
        // The port and path are there for the website button test, which expects the port to be
        // kept and the path to be dropped.
        qputenv("FG_PROGRAM_WEB_URL", "https://floop-grip.example:8443/some/path");
        Endpoints::reload();
        KeychainHelper::reloadFromDisk();
        m_audio = std::make_shared<FakeAudioBackend>();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    }
    void cleanup()
    {
        m_server.reset();
        m_home.reset();
    }

    void accountCardShowsTheProfileAndSignsOut()
    {
        FloopAccount account;
        AudioRecorder recorder(m_audio);
        int signOuts = 0;
        Desk d;
        SettingsView view(&account, &recorder, [&] { ++signOuts; }, nullptr, desktopOf(d));
        // Before a profile has been fetched the name label does not exist, but signing out is
        // already offered.
        QVERIFY(!child<QLabel>(view, "fullNameLabel"));
        QVERIFY(child<QPushButton>(view, "signOutButton"));

        // The token and the canned reply are put in place before the fetch. waitFor runs an event
        // loop until the coroutine finishes, so the result can be checked on the next line. The
        // view was built earlier and must pick up the profile by itself.
        KeychainHelper::set(QStringLiteral("tok"), KeychainHelper::accessTokenKey);
        m_server->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kProfile));
        QVERIFY(QCoro::waitFor(account.fetchProfile()));
        QLabel *full = child<QLabel>(view, "fullNameLabel");
        QVERIFY(full);
        QCOMPARE(full->text(), QStringLiteral("Alice <b>A</b>"));
        QCOMPARE(full->textFormat(), Qt::PlainText);
        QCOMPARE(child<QLabel>(view, "usernameLabel")->text(), QStringLiteral("@alice"));

        view.resize(460, 600);
        view.show();
        QTest::mouseClick(child<QPushButton>(view, "signOutButton"), Qt::LeftButton);
        // The button is looked up again and must still work after the first click, hence a count
        // of 2.
        QTest::mouseClick(child<QPushButton>(view, "signOutButton"), Qt::LeftButton);
        QCOMPARE(signOuts, 2);
        // Signing out is the closure's business alone.
        QVERIFY(account.profile());
        QCOMPARE(d.terminations, 0);
    }

    void deviceMenuShowsAndChangesTheSelection()
    {
        m_audio->devices = {{11, QStringLiteral("USB Mic")}, {22, QStringLiteral("Headset")}};
        FloopAccount account;
        AudioRecorder recorder(m_audio);
        recorder.refreshDevices();
        // The device is selected before the view is built, so the label must show device 22,
        // Headset, from the start.
        recorder.selectDevice(22);
        Desk d;
        SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
        QCOMPARE(child<QLabel>(view, "deviceNameLabel")->text(), QStringLiteral("Headset"));
        view.resize(460, 600);
        QMenu *menu = child<QMenu>(view, "deviceMenu");
        QVERIFY(menu);
        const QList<QAction *> items = menu->actions();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0)->text(), QStringLiteral("USB Mic"));
        // The icon marks the current choice: device 11 has none, while the selected device 22 has
        // one.
        QVERIFY(items.at(0)->icon().isNull());
        QVERIFY(!items.at(1)->icon().isNull());

        items.at(0)->trigger();
        QCOMPARE(recorder.selectedDeviceID(), AudioDeviceID(11));
        // The label is looked up anew on each try, so the check also holds if the view replaces
        // the widget instead of changing its text.
        QTRY_COMPARE(child<QLabel>(view, "deviceNameLabel")->text(), QStringLiteral("USB Mic"));

        // Nothing chosen (or a device that went away) reads "No device".
        QCOMPARE(SettingsView::currentDeviceName(recorder.availableDevices(), 0), QStringLiteral("No device"));
        QCOMPARE(SettingsView::currentDeviceName(recorder.availableDevices(), 99), QStringLiteral("No device"));
    }

    void audioCardWithoutDevicesOrAccess()
    {
        m_audio->devices = {};
        FloopAccount account;
        AudioRecorder recorder(m_audio);
        Desk d;
        d.defaultName = QStringLiteral("Monitor of Speakers");
        {
            // With an empty device list the card shows the desktop's default input name as a label
            // and offers no menu button. The block destroys this view before the next one is built
            // from a changed Desk.
            SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
            QCOMPARE(child<QLabel>(view, "defaultDeviceLabel")->text(), QStringLiteral("Monitor of Speakers"));
            QVERIFY(!child<QToolButton>(view, "deviceMenuButton"));
        }
        d.defaultName.clear();
        {
            SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
            // No microphone at all is said as such, not named as a built-in one.
            QCOMPARE(child<QLabel>(view, "defaultDeviceLabel")->text(), QStringLiteral("No microphone"));
        }
        // Without access the grant button takes the place of the device label, whatever the
        // default name is.
        d.authorized = false;
        SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
        view.show();
        QPushButton *grant = child<QPushButton>(view, "grantMicrophoneButton");
        QVERIFY(grant);
        QCOMPARE(grant->text(), QStringLiteral("Grant Microphone Access"));
        QVERIFY(!child<QLabel>(view, "defaultDeviceLabel"));
        QTest::mouseClick(grant, Qt::LeftButton);
        QCOMPARE(d.requests, 1);
        // Access is read again only when the card is rebuilt.
        d.authorized = true;
        QVERIFY(child<QPushButton>(view, "grantMicrophoneButton"));
        view.rebuild();
        // Polling with event processing allows for an old button that is deleted only once control
        // returns to the event loop.
        QTRY_VERIFY(!child<QPushButton>(view, "grantMicrophoneButton"));
    }

    void aboutCardVersionSiteAndQuit()
    {
        FloopAccount account;
        AudioRecorder recorder(m_audio);
        Desk d;
        {
            SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
            view.show();
            QCOMPARE(child<QLabel>(view, "versionLabel")->text(), QStringLiteral("v1.0.0"));
            QPushButton *site = child<QPushButton>(view, "websiteButton");
            QCOMPARE(site->text(), QStringLiteral("floop-grip.example"));
            QTest::mouseClick(site, Qt::LeftButton);
            // The configured address ends in /some/path; the opened one keeps the scheme, host and
            // port 8443 but has only the root path. The button text shows the host alone.
            QCOMPARE(d.opened, QList<QUrl>{QUrl(QStringLiteral("https://floop-grip.example:8443/"))});
            QTest::mouseClick(child<QPushButton>(view, "quitButton"), Qt::LeftButton);
            QCOMPARE(d.terminations, 1);
            QCOMPARE(child<QPushButton>(view, "quitButton")->text(), QStringLiteral("Quit Floop-Grip"));
        }
        // The second view shares the same Desk, so its counters carry over. An empty version must
        // read v?, and init sets the version again for the next test.
        QCoreApplication::setApplicationVersion(QString());
        qputenv("FG_PROGRAM_WEB_URL", "javascript:alert(1)");
        Endpoints::reload();
        SettingsView view(&account, &recorder, [] {}, nullptr, desktopOf(d));
        view.show();
        QCOMPARE(child<QLabel>(view, "versionLabel")->text(), QStringLiteral("v?"));
        QTest::mouseClick(child<QPushButton>(view, "websiteButton"), Qt::LeftButton);
        // The one entry is from the first view's click: with a javascript address configured, this
        // click adds nothing.
        QCOMPARE(d.opened.size(), 1);
    }
};

QTEST_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
