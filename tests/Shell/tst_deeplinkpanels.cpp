/*
 * Hands link strings to a real AppDelegate and checks the call and room panels and managers that
 * result. One delegate serves the whole test, so the steps build on each other: a call link, a
 * voice link, a second room link while the first room is open, then closing that room's panel.
 */
#include "AppDelegate.h"

#include "AudioRecorder.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FloopAccount.h"
#include "QuickFloopFakes.h"
#include "Settings.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"
#include "TestHome.h"

#include <QTemporaryDir>
#include <QTest>

// Links open the real call and room panels (over empty pages).
class TestDeepLinkPanels : public QObject {
    Q_OBJECT
private slots:
    void linksOpenTheCallAndRoomPanels()
    {
        TestHome home;
        QTemporaryDir noPages;
        // The variables must be set before Endpoints::reload and before the delegate is built.
        // Locals are destroyed in reverse order, so the directory and the test home outlive the
        // delegate.
        qputenv("FG_RESOURCES_DIR", noPages.path().toUtf8());
        qputenv("FG_PROGRAM_WEB_URL", "https://floop-grip.example");
        qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
        Endpoints::reload();
        Settings::setValue(FloopAccount::usernameKey, QStringLiteral("alice"));
        AppDelegate::Options options;
        options.keyboardHook = std::make_shared<FakeKeyboardHook>();
        options.audioBackend = std::make_shared<FakeAudioBackend>();
        AppDelegate delegate(options);

        delegate.handleURLEvent(QStringLiteral("zoderidez://call/abc"));
        QVERIFY(delegate.callWindow()->panel());
        QCOMPARE(delegate.callManager()->callID(), std::optional<QString>(QStringLiteral("abc")));
        QCOMPARE(delegate.callManager()->hostUsername, QStringLiteral("alice"));

        delegate.handleURLEvent(QStringLiteral("https://alice.floop-grip.example/voice/r1/listen"));
        SfuRoomWindow *rooms = delegate.sfuRoomWindow();
        QVERIFY(rooms->isOpen());
        SfuRoomManager *room = delegate.sfuRoomManager();
        QCOMPARE(room->roomID(), std::optional<QString>(QStringLiteral("r1")));
        QCOMPARE(room->mode(), SfuRoomMode::voice);
        QCOMPARE(room->hostUsername, QStringLiteral("alice"));
        QCOMPARE(room->roomPanel(), static_cast<QWidget *>(rooms->panel()));
        QVERIFY(room->onPostRequested);

        // An open room panel is only brought to the front.
        DraggablePanel *panel = rooms->panel();
        // The link names r2, yet the panel pointer is the same and the room id stays r1, so an
        // open room is not replaced.
        delegate.handleURLEvent(QStringLiteral("zoderidez://room/r2"));
        QCOMPARE(rooms->panel(), panel);
        QCOMPARE(room->roomID(), std::optional<QString>(QStringLiteral("r1")));

        // Closing the panel ends the waiting room.
        panel->close();
        // The macro keeps processing events while it polls, so the close may finish after close()
        // has returned.
        QTRY_VERIFY(!rooms->isOpen());
        QCOMPARE(room->state(), SfuRoomState::ended);
        // The directory is removed when this function ends, so the variable must not go on naming
        // it.
        qunsetenv("FG_RESOURCES_DIR");
    }
};

QTEST_MAIN(TestDeepLinkPanels)
#include "tst_deeplinkpanels.moc"
