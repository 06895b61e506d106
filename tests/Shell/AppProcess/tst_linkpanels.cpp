// A call or a room opened from a desktop link into a freshly started program
// whose popup was never shown (a tray host is there, so it stays closed): its
// panel posts to the platform and invites, as it does once the popup has been
// opened.
#include "ChildProcess.h"
#include "FakeUploadPlatform.h"
#include "FakeWebSocketServer.h"
#include "PrivateDBus.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>


namespace {

using Child = ChildProcess;

// True when something accepts a connection on the socket at path within 200 ms. The connection is
// dropped again as soon as the function returns, so polling it holds nothing open.
bool canConnect(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    return socket.waitForConnected(200);
}

} // namespace

// The private bus is started once and serves all four rows; folders, fake servers and processes
// are made anew in each row, so nothing saved by one row is found by the next.
class TestLinkPanels : public QObject {
    Q_OBJECT

    PrivateDBus m_bus;
    QString m_busAddress;

private slots:
    // A skip here skips all rows: a machine without a session bus or an X display tells nothing
    // about the program.
    void initTestCase()
    {
        QString error;
        m_busAddress = m_bus.start(QStringLiteral("session"), &error);
        if (m_busAddress.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no private session bus: ") + error));
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (run through ctest: xvfb-run)");
    }

    void aPanelOpenedByALinkPostsAndInvites_data()
    {
        // The first column picks the link and the words spoken with the driver, the second the way
        // the link gets in; the four rows are all their combinations.
        QTest::addColumn<bool>("room");
        QTest::addColumn<bool>("secondStart");
        QTest::newRow("call, the link as the program's argument") << false << false;
        QTest::newRow("call, a second start hands the link over") << false << true;
        QTest::newRow("room, the link as the program's argument") << true << false;
        QTest::newRow("room, a second start hands the link over") << true << true;
    }
    void aPanelOpenedByALinkPostsAndInvites()
    {
        QFETCH(bool, room);
        QFETCH(bool, secondStart);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // mkpath makes the parents too, so "config/FloopGrip" also gives the "config" that
        // XDG_CONFIG_HOME names below. The settings file needs its folder first, as QFile creates
        // none.
        for (const char *d : {"home", "config/FloopGrip", "data", "cache", "runtime", "tmp"})
            QVERIFY(QDir().mkpath(dir.filePath(QString::fromLatin1(d))));
        // Mode 0700: the XDG rules want the runtime folder open to its owner alone.
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Signed in, onboarding done: the program starts in the tray alone.
        QFile settings(dir.filePath(QStringLiteral("config/FloopGrip/Floop-Grip.ini")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        // The token written here comes back at the end of the test, where the create request must
        // carry "Bearer tok-ann".
        settings.write("[General]\nzoderidez_username=ann\nzoderidez_password=tok-ann\n"
                       "zoderidez_onboarding_complete=true\n");
        // Closing flushes the settings to disk, which has to happen before the program starts and
        // reads them.
        settings.close();

        FakeUploadPlatform platform;
        // One direct chat, with Elo, gives the invite somebody to go to; its room id is what the
        // sent chat messages are searched for later.
        platform.server.on("GET", QStringLiteral("/chat"),
                           FakeResponse::json(200, QByteArray(R"({"chats":[{"room_id":"room-elo","type":"direct",)"
                                                              R"("recipient":{"id":"u-elo","username":"elo",)"
                                                              R"("full_name":"Elo"}}]})")));
        FakeWebSocketServer chat;
        chat.greeting = {QStringLiteral(R"({"type":"connection.ready"})")};

        // Starts from the test's own environment, so that DISPLAY and PATH reach the program, and
        // then overrides what would lead to the real user's files and servers.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        for (const char *name : {"FG_PROGRAM_WEB_URL", "FG_SIGNALLING_URL", "FG_AUTH_URL", "FG_TELEGRAM_API_URL",
                                 "FG_DEVTOOLS_URL", "FG_NODE_DOWNLOAD_URL", "FG_FFMPEG_DOWNLOAD_URL",
                                 "FG_CHROMIUM_DOWNLOAD_URL"})
            env.insert(QString::fromLatin1(name), platform.server.baseUrl());
        env.insert(QStringLiteral("FG_PLATFORM_API_URL"), platform.server.baseUrl());
        env.insert(QStringLiteral("FG_PLATFORM_WEB_URL"), QStringLiteral("https://web.example"));
        env.insert(QStringLiteral("FG_AGENT_SERVER_URL"), platform.agent.baseUrl());
        env.insert(QStringLiteral("FG_CHAT_SOCKET_URL"), chat.baseUrl());
        // Nothing in the test creates this socket, so no sound server of the machine is reached.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("no-sound")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        env.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The engine's own stand-in camera and microphone: the page records without a sound server.
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--use-fake-device-for-media-stream"));

        Child tray;
        // The tray has to say it is ready before the program starts: with no tray host there the
        // popup would not stay closed, and that is the case under test.
        QVERIFY(tray.start(QStringLiteral(FG_FAKE_XEMBED_TRAY), {}, QProcessEnvironment::systemEnvironment()));
        QTRY_VERIFY2_WITH_TIMEOUT(tray.says("ready"), tray.output().constData(), 10000);

        const QString link = room ? QStringLiteral("zoderidez://room/link-room") : QStringLiteral("zoderidez://call/link-call");
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), secondStart ? QStringList() : QStringList{link}, env));
        // Waits for any line of the driver, and the next check decides whether it was the right
        // one. A wrong answer thus fails at once with the output instead of using up the 60
        // seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 60000);
        QVERIFY2(app.says("driver: tray icon shown"), app.output().constData());
        // The second start waits until the first program's socket answers, so that there is a
        // running program to take the link.
        if (secondStart) {
            // The desktop's link handler starts the program again with the link.
            QTRY_VERIFY2_WITH_TIMEOUT(canConnect(dir.filePath(QStringLiteral("runtime/floop-grip/app.sock"))),
                                      app.output().constData(), 30000);
            Child handler;
            QVERIFY(handler.start(QStringLiteral(FG_APP_BINARY), {link}, env));
            // The handler has to end by itself with exit code 0, while the first program goes on
            // running.
            QTRY_VERIFY2_WITH_TIMEOUT(!handler.running(), handler.output().constData(), 60000);
            QCOMPARE(handler.process().exitCode(), 0);
        }
        // Looked for in the first program's output, not the handler's, so in the rows with a
        // second start it proves that the link was handed over.
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("[DeepLink] url=" + link.toUtf8()), app.output().constData(), 30000);

        if (!room) {
            // The invite button is there and a contact pressed gets the call's link.
            app.write("invite");
            // The wait also ends on the two failure answers, so a missing button or contact shows
            // up without waiting 150 seconds; the check below accepts the press alone.
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("contact pressed") || app.says("no invite button")
                                          || app.says("no contact shown"),
                                      app.output().constData(), 150000);
            QVERIFY2(app.says("contact pressed"), app.output().constData());
            // All messages received so far are searched as one text, so it does not matter which
            // of them names the chat's room.
            QTRY_VERIFY2_WITH_TIMEOUT(chat.received.join(QLatin1Char('\n')).contains(QStringLiteral("room-elo")),
                                      qPrintable(chat.received.join(QLatin1Char('\n')) + QLatin1Char('\n')
                                                 + QString::fromUtf8(app.output())),
                                      60000);
            QVERIFY(chat.received.join(QLatin1Char('\n')).contains(QStringLiteral("link-call")));
        }

        app.write(room ? "room record" : "record");
        // For a call the newline ties the word to the start of a line; "recording" alone would
        // also match inside a longer line such as "no room recording".
        QTRY_VERIFY2_WITH_TIMEOUT(app.says(room ? "room recording" : "\nrecording"), app.output().constData(),
                                  120000);
        // Gives the recording some three seconds of length before it is stopped.
        QTest::qWait(3000);
        app.write(room ? "room stop" : "stop");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says(room ? "room stopped" : "stopped"), app.output().constData(), 30000);
        app.write(room ? "room post" : "post");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says(room ? "room posting" : "post pressed")
                                      || app.says(room ? "no room recording" : "no post button"),
                                  app.output().constData(), 150000);
        QVERIFY2(app.says(room ? "room posting" : "post pressed"), app.output().constData());
        // The post reaches the platform: its create step, then the film's part.
        QTRY_VERIFY2_WITH_TIMEOUT(!platform.server.requestsTo(QStringLiteral("/upload/1")).isEmpty(),
                                  app.output().constData(), 120000);
        // No wait is needed here: the create step comes before the upload already seen above. The
        // check for an empty list must precede first(), which needs an element.
        const QList<FakeRequest> created = platform.server.requestsTo(QStringLiteral("/v3/floop"));
        QVERIFY(!created.isEmpty());
        QCOMPARE(created.first().header("Authorization"), QByteArray("Bearer tok-ann"));

        // The program has to leave on its own while its folders and the fake servers still exist;
        // they go when this function returns.
        app.write("quit");
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running(), app.output().constData(), 60000);
    }
};

QTEST_MAIN(TestLinkPanels)
#include "tst_linkpanels.moc"
