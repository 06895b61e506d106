#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "PageWav.h"
#include "PrivatePulseAudio.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QtEndian>
#include <chrono>
#include <cmath>

namespace {
// What a page's WAV holds: its length and, over its second half (clear of the
// source's start) or from `fromSecond` if that is later, the loudest sample
// and the sign changes a second.
struct Sound {
    qint64 bytes = 0;
    double seconds = 0;
    int peak = 0;
    double crossingsPerSecond = 0;
    QString describe() const
    {
        return QStringLiteral("%1 bytes, %2 s, peak %3, %4 sign changes a second")
            .arg(bytes)
            .arg(seconds, 0, 'f', 2)
            .arg(peak)
            .arg(crossingsPerSecond, 0, 'f', 0);
    }
};

Sound listen(const QByteArray &wav, double fromSecond = 0)
{
    Sound s;
    s.bytes = wav.size();
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(36, 4) != "data")
        return s;
    const quint32 rate = qFromLittleEndian<quint32>(wav.constData() + 24);
    const qint64 frames = (wav.size() - 44) / 2;
    if (rate == 0 || frames < 2)
        return s;
    s.seconds = double(frames) / rate;
    const char *samples = wav.constData() + 44;
    const qint64 from = std::min(frames - 2, std::max(frames / 2, qint64(fromSecond * rate)));
    int crossings = 0;
    qint16 previous = qFromLittleEndian<qint16>(samples + 2 * from);
    for (qint64 i = from + 1; i < frames; ++i) {
        const qint16 v = qFromLittleEndian<qint16>(samples + 2 * i);
        s.peak = std::max(s.peak, std::abs(int(v)));
        if ((previous < 0) != (v < 0))
            ++crossings;
        previous = v;
    }
    s.crossingsPerSecond = crossings / (double(frames - from) / rate);
    return s;
}

// The WAV a page handed over with its "recordingComplete" message; null when
// none has come yet.
std::optional<QByteArray> handedOver(const QList<QJsonObject> &messages, const QString &path)
{
    for (const QJsonObject &m : messages) {
        if (m.value(QStringLiteral("event")).toString() != QLatin1String("recordingComplete"))
            continue;
        QJsonValue v = m;
        for (const QString &key : path.split(QLatin1Char('/')))
            v = v.toObject().value(key);
        return QByteArray::fromBase64(v.toString().toLatin1());
    }
    return std::nullopt;
}
} // namespace

// Both pages open at once, both with the microphone and both recording it for
// `recordMs`: the WAVs they handed over (call page, room page).
struct Handed {
    QByteArray call;
    QByteArray room;
    // When each page was asked to record.
    std::chrono::steady_clock::time_point callStarted;
    std::chrono::steady_clock::time_point roomStarted;
};

class TestPageSound : public QObject {
    Q_OBJECT
public:
    // What happens to both pages a second into the recording: nothing; a
    // script that keeps them busy for 3 s; or the user mutes them for 2 s,
    // from half a second after a beep (clear of the beeps).
    enum class Meanwhile { nothing, busy, muted };
    Q_ENUM(Meanwhile)

private slots:
    void initTestCase();
    void cleanupTestCase();
    void callAndRoomPagesRecordTogether_data();
    void callAndRoomPagesRecordTogether();
    void twoSecondPiecesKeepTheirSound();

private:
    std::optional<Handed> recordOnBothPages(int recordMs, Meanwhile meanwhile = Meanwhile::nothing);
    PrivatePulseAudio m_server;
};

void TestPageSound::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the pages' sound through it cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::beeps), qPrintable(error));
    // The engine's switches as the program sets them before its first page,
    // from what this server says of its microphone.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QVERIFY(WebViewModule::soundWorkaround());
    // The pages' origin; nothing is fetched from it.
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    Endpoints::reload();
}

void TestPageSound::cleanupTestCase()
{
    m_server.stop();
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
}

std::optional<Handed> TestPageSound::recordOnBothPages(int recordMs, Meanwhile meanwhile)
{
    std::optional<Handed> handed;
    [&] {
        CallManager call;
        call.createCall();
        CallWebView callView(*call.callID(), &call);
        QVERIFY2(callView.pageLoaded(), "resources/call-host.html is missing");
        QList<QJsonObject> callMessages;
        connect(callView.bridgedPage(), &BridgedWebPage::messageReceived, this,
                [&](const QString &, const QJsonValue &body) { callMessages << body.toObject(); });
        callView.resize(400, 700);
        callView.show();

        SfuRoomManager room;
        room.hostUsername = QStringLiteral("Alice");
        room.createRoom(SfuRoomMode::voice, QStringLiteral("Sound1"));
        SfuRoomWebView roomView(*room.roomID(), SfuRoomMode::voice, QStringLiteral("Alice"),
                                QStringLiteral("Alice A"), QString(), &room);
        QVERIFY2(roomView.hasPage(), "resources/sfu-room-host.html is missing");
        auto *roomPage = qobject_cast<BridgedWebPage *>(roomView.page());
        QVERIFY(roomPage);
        QList<QJsonObject> roomMessages;
        connect(roomPage, &BridgedWebPage::messageReceived, this,
                [&](const QString &, const QJsonValue &body) { roomMessages << body.toObject(); });
        roomView.resize(400, 700);
        roomView.show();

        // Both pages have the microphone: the call page says it waits for the
        // other side, the room page that it is connected.
        const auto callStatus = [&] {
            // Shared with the answer, which may come after the wait gave up.
            auto answer = std::make_shared<std::optional<QString>>();
            callView.page()->runJavaScript(QStringLiteral("document.getElementById('status').textContent"),
                                           [answer](const QVariant &v) { *answer = v.toString(); });
            (void)QTest::qWaitFor([&] { return answer->has_value(); }, 10000);
            return answer->value_or(QString());
        };
        QTRY_VERIFY_WITH_TIMEOUT(bool(call.jsStartRecording) && bool(room.jsStartRecording), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(room.state(), SfuRoomState::live, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(callStatus(), QStringLiteral("Waiting for the other side..."), 120000);

        qInfo("both pages have the microphone");
        const auto callStarted = std::chrono::steady_clock::now();
        call.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-1"));
        const auto roomStarted = std::chrono::steady_clock::now();
        room.jsStartRecording();
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(roomMessages.cbegin(), roomMessages.cend(),
                                             [](const QJsonObject &m) {
                                                 return m.value(QStringLiteral("event")).toString()
                                                     == QLatin1String("recordingStarted");
                                             }),
                                 120000);
        qInfo("both pages record");
        const QDeadlineTimer recording(recordMs);
        QTest::qWait(1000);
        if (meanwhile == Meanwhile::busy) {
            const QString busy = QStringLiteral("(function () { var t = performance.now(); "
                                                "while (performance.now() - t < 3000) {} })()");
            callView.page()->runJavaScript(busy);
            roomView.page()->runJavaScript(busy);
        } else if (meanwhile == Meanwhile::muted) {
            using namespace std::chrono;
            const double since = duration<double>(steady_clock::now() - m_server.beepsStart()).count();
            QTest::qWait(int(1000 * (std::ceil(since - 0.5) + 0.5 - since)));
            call.jsToggleMute();
            room.jsToggleMute();
            QTest::qWait(2000);
            call.jsToggleMute();
            room.jsToggleMute();
        }
        QTest::qWait(int(std::max<qint64>(0, recording.remainingTime())));
        call.jsStopRecording();
        room.jsStopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(handedOver(callMessages, QStringLiteral("data")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(handedOver(roomMessages, QStringLiteral("data/audio")), 60000);
        handed = Handed{*handedOver(callMessages, QStringLiteral("data")),
                        *handedOver(roomMessages, QStringLiteral("data/audio")), callStarted, roomStarted};
    }();
    return handed;
}

// A call page and a room page open at once, both recording the microphone (a
// pipe source, whose latency is fixed, beeping every whole second): each hands
// over a WAV in which every beep is whole, heard once and on the beat, whether
// the microphone hands its sound over in small pieces or seconds at a time.
void TestPageSound::callAndRoomPagesRecordTogether_data()
{
    QTest::addColumn<int>("pieceMs");
    // How near its time a beep must lie in the recording. The engine hands a
    // piece of seconds on in its buffers one by one, 5 ms apart, for both
    // pages on one thread: its last comes up to 80 ms after the piece.
    QTest::addColumn<double>("placedWithin");
    // A page busy for a while takes what came meanwhile once it is free; a
    // muted one records silence for as long, its beeps missing and the
    // others on the beat.
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<int>("missing");
    QTest::newRow("20 ms pieces") << 20 << 0.1 << Meanwhile::nothing << 0;
    QTest::newRow("2 s pieces") << 2000 << 0.2 << Meanwhile::nothing << 0;
    QTest::newRow("20 ms pieces, pages busy for 3 s") << 20 << 0.1 << Meanwhile::busy << 0;
    QTest::newRow("20 ms pieces, muted for 2 s") << 20 << 0.1 << Meanwhile::muted << 2;
}

void TestPageSound::callAndRoomPagesRecordTogether()
{
    QFETCH(int, pieceMs);
    QFETCH(double, placedWithin);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(int, missing);
    m_server.setBeepPieceMs(pieceMs);
    // Several beeps past the microphone's first piece, short enough for the
    // pages' recordings to stay in their messages' JSON (under a megabyte of
    // Base64, 8.9 s at 44.1 kHz; a longer one goes to the pages' managers).
    const std::optional<Handed> handed = recordOnBothPages(7500, meanwhile);
    QVERIFY(handed);
    const Beeps call = listenForBeeps(handed->call);
    const Beeps room = listenForBeeps(handed->room);
    // How far the recording's first beep lies from where it sounded after the
    // page was asked to record: sound placed early or late by that much.
    const auto offBy = [&](const Beeps &beeps, std::chrono::steady_clock::time_point started) {
        const double since =
            std::chrono::duration<double>(started - m_server.beepsStart()).count() + beeps.starts.value(0);
        return since - std::round(since);
    };
    const double callOff = offBy(call, handed->callStarted);
    const double roomOff = offBy(room, handed->roomStarted);
    const QByteArray heard = QStringLiteral("call page: %1, off by %2 s; room page: %3, off by %4 s")
                                 .arg(call.describe())
                                 .arg(callOff, 0, 'f', 3)
                                 .arg(room.describe())
                                 .arg(roomOff, 0, 'f', 3)
                                 .toUtf8();
    qInfo("%s", heard.constData());
    for (const Beeps &beeps : {call, room}) {
        QVERIFY2(beeps.beeps() >= 4, heard.constData());
        QVERIFY2(beeps.cut == 0 && beeps.repeated == 0 && beeps.offBeat == 0, heard.constData());
        QVERIFY2(beeps.missing == missing, heard.constData());
    }
    // The page starts a moment after it is asked.
    for (const double off : {callOff, roomOff})
        QVERIFY2(std::abs(off) < placedWithin, heard.constData());
}

// A microphone that hands its sound over 2 s at a time (the sine source, whose
// latency is fixed at 2 s): from the start, both pages' recordings hold the
// tone with no sound lost.
void TestPageSound::twoSecondPiecesKeepTheirSound()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                 QStringLiteral("source_name=pieces"), QStringLiteral("rate=48000"),
                 QStringLiteral("frequency=440")});
    QVERIFY2(pactl.waitForFinished(10000) && pactl.exitCode() == 0, pactl.readAllStandardError().constData());
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("pieces")});
    QVERIFY2(pactl.waitForFinished(10000) && pactl.exitCode() == 0, pactl.readAllStandardError().constData());

    // Several of the microphone's pieces past its first, short enough for the
    // pages' recordings to stay in their messages' JSON (under a megabyte of
    // Base64, 8.9 s at 44.1 kHz; a longer one goes to the pages' managers).
    const std::optional<Handed> handed = recordOnBothPages(7500);
    QVERIFY(handed);
    QVERIFY2(!handed->call.isEmpty() && !handed->room.isEmpty(), "a page's recording was too long to read here");
    QByteArray heard;
    for (const auto &[page, wav] : {std::pair("call page", handed->call), std::pair("room page", handed->room)}) {
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        heard += QStringLiteral("%1: %2 s, first sound at %3 s, then %4 silent stretches of 0.1 s or more, "
                                "longest %5 s, %6 s in all; past its first sound: %7; ")
                     .arg(QLatin1String(page))
                     .arg(d.seconds, 0, 'f', 2)
                     .arg(d.leading, 0, 'f', 2)
                     .arg(d.count)
                     .arg(d.longest, 0, 'f', 2)
                     .arg(d.total, 0, 'f', 2)
                     .arg(listen(wav, d.leading + 0.05).describe())
                     .toUtf8();
    }
    qInfo("%s", heard.constData());
    for (const QByteArray &wav : {handed->call, handed->room}) {
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        // Clear of the first piece's edge.
        const Sound sound = listen(wav, d.leading + 0.05);
        // The sound handed over by the stop: all of 7.5 s but the piece still
        // on its way then (2 s at most) and the engine's delay.
        QVERIFY2(d.seconds >= 5.0, heard.constData());
        // No wait for the microphone's first piece: its sound is placed from
        // where the page started.
        QVERIFY2(d.leading < 0.3, heard.constData());
        // Lost sound (0.9 s of every 2 s with the engine's smaller buffer)
        // shows as stretches that recur for as long as the recording runs.
        QVERIFY2(d.longest < 0.6, heard.constData());
        QVERIFY2(d.total < 1.0, heard.constData());
        QVERIFY2(!PageWav::hasGaps(wav), heard.constData());
        // The tone (880 sign changes a second where it sounds).
        QVERIFY2(sound.peak > 1000 && sound.crossingsPerSecond > 600, heard.constData());
    }
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageSound test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_sound.moc"
