#include "Log.h"
#include "Paths.h"
#include "SfuRoomManager.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QPalette>
#include <QTest>
#include <QWidget>

// The room with the program's own window recorder: the page's start films the
// panel, the page's audio is joined to the film.
class TestSfuRoomFilm : public QObject {
    Q_OBJECT
private slots:
    void pageRecordingFilmsThePanel();
    void blackFilmKeepsTheAudio();
};

void TestSfuRoomFilm::pageRecordingFilmsThePanel()
{
    TestHome home;
    QStringList lines;
    Log::setSink([&lines](const QString &line) { lines.append(line); });
    SfuRoomManager room;
    QLabel panel(QStringLiteral("room"));
    panel.resize(400, 700);
    panel.show();
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);

    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(room.callRecorder()->isRecording());
    QTest::qWait(500);
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(silentWav(0.5, 16000).toBase64())}});
    QVERIFY(!room.savedRecordingPath());
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    Log::setSink({});
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.startsWith(Paths::recordings() + QStringLiteral("/calls/call_")) && film.endsWith(QLatin1String("/video.mp4")),
             qPrintable(film));
    QVERIFY(QFileInfo(film).size() > 0);
    QVERIFY(room.recordingThumbnail()); // the recorder's, as the page sent none
    QVERIFY(lines.contains(QStringLiteral("[SfuRoomManager] mux complete: ") + film));
}

// A film whose pictures all show nothing (a window the screen holds nothing
// of) is no film: the room keeps the page's audio instead.
void TestSfuRoomFilm::blackFilmKeepsTheAudio()
{
    TestHome home;
    SfuRoomManager room;
    QWidget panel;
    QPalette black;
    black.setColor(QPalette::Window, Qt::black);
    panel.setPalette(black);
    panel.setAutoFillBackground(true);
    panel.resize(400, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);

    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(room.callRecorder()->isRecording());
    QTest::qWait(500);
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(silentWav(0.5, 16000).toBase64())}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    QVERIFY2(room.savedRecordingPath()->endsWith(QLatin1String(".wav")), qPrintable(*room.savedRecordingPath()));
}

QTEST_MAIN(TestSfuRoomFilm)
#include "tst_sfu_room_film.moc"
