#include "AvInput.h"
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

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// Seconds of the first stream of `type` in a film; -1 without one.
double streamSeconds(const QString &path, AVMediaType type)
{
    AvInput input;
    QString error;
    if (!input.open(path, &error))
        return -1;
    const int index = input.firstStream(type);
    if (index < 0)
        return -1;
    const AVStream *s = input.get()->streams[index];
    return s->duration > 0 ? double(s->duration) * av_q2d(s->time_base) : 0.0;
}
} // namespace

// The room with the program's own window recorder: the page's start films the
// panel, the page's audio is joined to the film.
class TestSfuRoomFilm : public QObject {
    Q_OBJECT
private slots:
    void pageRecordingFilmsThePanel();
    void blackFilmKeepsTheAudio();
    void filmEndsWithThePageSoundHoweverLateItComes();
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

// The page stops its recording and takes a while to hand the sound over: the
// panel is not filmed on into the wait, so the film's pictures and its sound
// cover the same span.
void TestSfuRoomFilm::filmEndsWithThePageSoundHoweverLateItComes()
{
    TestHome home;
    SfuRoomManager room;
    QLabel panel(QStringLiteral("room"));
    panel.resize(400, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);

    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(room.callRecorder()->isRecording());
    QTest::qWait(1500); // the page records 1.5 s...
    QTest::qWait(4000); // ...and hands its sound over 4 s after its stop
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(toneWav(1.5, 16000).toBase64())},
                                    {QStringLiteral("durationSec"), 2}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.endsWith(QLatin1String(".mp4")), qPrintable(film));
    const double pictures = streamSeconds(film, AVMEDIA_TYPE_VIDEO);
    const double sound = streamSeconds(film, AVMEDIA_TYPE_AUDIO);
    const QByteArray facts = QStringLiteral("pictures %1 s, sound %2 s").arg(pictures).arg(sound).toUtf8();
    QVERIFY2(std::abs(sound - 1.5) < 0.1, facts.constData());
    QVERIFY2(std::abs(pictures - sound) < 0.25, facts.constData());
}

QTEST_MAIN(TestSfuRoomFilm)
#include "tst_sfu_room_film.moc"
