#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "PageWav.h"
#include "PrivatePulseAudio.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QtEndian>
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
};

class TestPageSound : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void callAndRoomPagesRecordTogether();
    void twoSecondPiecesKeepTheirSound();

private:
    std::optional<Handed> recordOnBothPages(int recordMs);
    PrivatePulseAudio m_server;
};

void TestPageSound::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the pages' sound through it cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::largePieces), qPrintable(error));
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

std::optional<Handed> TestPageSound::recordOnBothPages(int recordMs)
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
        call.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-1"));
        room.jsStartRecording();
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(roomMessages.cbegin(), roomMessages.cend(),
                                             [](const QJsonObject &m) {
                                                 return m.value(QStringLiteral("event")).toString()
                                                     == QLatin1String("recordingStarted");
                                             }),
                                 120000);
        qInfo("both pages record");
        QTest::qWait(recordMs);
        call.jsStopRecording();
        room.jsStopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(handedOver(callMessages, QStringLiteral("data")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(handedOver(roomMessages, QStringLiteral("data/audio")), 60000);
        handed = Handed{*handedOver(callMessages, QStringLiteral("data")),
                        *handedOver(roomMessages, QStringLiteral("data/audio"))};
    }();
    return handed;
}

// A call page and a room page open at once, both recording the microphone (the
// server's 440 Hz tone, handed over in pieces of over half a second as a
// pipe does): each hands over a WAV that holds the tone.
void TestPageSound::callAndRoomPagesRecordTogether()
{
    // Long enough for the tone to fill seconds of both recordings.
    const std::optional<Handed> handed = recordOnBothPages(4000);
    QVERIFY(handed);
    const Sound callSound = listen(handed->call);
    const Sound roomSound = listen(handed->room);
    const QByteArray heard = ("call page: " + callSound.describe() + "; room page: " + roomSound.describe()).toUtf8();
    qInfo("%s", heard.constData());
    for (const Sound &sound : {callSound, roomSound}) {
        QVERIFY2(sound.seconds >= 2.0, heard.constData());
        QVERIFY2(sound.peak > 1000, heard.constData());
        // 440 Hz: 880 sign changes a second.
        QVERIFY2(std::abs(sound.crossingsPerSecond - 880) < 60, heard.constData());
    }
}

// A microphone that hands its sound over 2 s at a time (the sine source, whose
// latency is fixed at 2 s): past the microphone's own delay at the start, both
// pages' recordings hold the tone with no sound lost.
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
        QVERIFY2(d.seconds >= 6.0, heard.constData());
        // The microphone's delay: a piece of 2 s, plus the engine's buffers.
        QVERIFY2(d.leading < 5.0, heard.constData());
        // The engine's sound output may find its first buffer or two short
        // (0.27 s each, heard as a hiccup), no more: lost sound (0.9 s of
        // every 2 s with the engine's smaller buffer) shows as stretches that
        // recur for as long as the recording runs.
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
