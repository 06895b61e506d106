// A call film's stop, from the stop to "Saved", for a 1-minute and a 60-minute
// recording whose page handed its sound over in one-second pieces as it
// recorded, and the program's memory per recorded minute while the pieces
// come. The recording side is the program's own (CallRecordingController and
// its writer); the page is a model that hands the pieces over as fast as they
// are written, and the film's pictures are a few seconds of a small window in
// both (a film's pictures are copied at the join, its sound made the
// difference). The same 60 minutes joined by encoding the sound at the stop,
// as a film without its sound encoded on the way is, is printed beside it.
// Not run by ctest.
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "PageSoundWriter.h"
#include "../ProcessMemory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kRate = 48000;
constexpr double kStopGoalSeconds = 5.0; // the long stop within this of the short one
constexpr double kMemoryGoalMiB = 1.0;   // per recorded minute

QByteArray secondOfSound(qint64 second)
{
    QByteArray bytes(kRate * 2, Qt::Uninitialized);
    auto *s = reinterpret_cast<qint16 *>(bytes.data());
    for (int i = 0; i < kRate; ++i) {
        const double t = double(second * kRate + i) / kRate;
        const double beep = i < kRate / 10 ? 0.6 : 0.05;
        s[i] = qint16(std::lround(beep * 32767 * std::sin(2 * M_PI * 440 * t)));
    }
    return bytes;
}

// A small window of two colours, shown: a film of one flat colour is no film.
std::unique_ptr<QWidget> filmPanel()
{
    auto panel = std::make_unique<QWidget>();
    panel->resize(90, 160);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::darkCyan);
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
    auto *half = new QWidget(panel.get());
    half->setGeometry(0, 0, 45, 160);
    QPalette white;
    white.setColor(QPalette::Window, Qt::white);
    half->setPalette(white);
    half->setAutoFillBackground(true);
    panel->show();
    return panel;
}

struct Round {
    double stopSeconds = -1;
    double mibPerMinute = 0;
    QString status;
    QString film;
};

Round record(int minutes)
{
    Round round;
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    CallRecordingController::Timing timing;
    // The model page hands an hour over faster than it lasts.
    timing.soundAheadMs = qint64(minutes + 1) * 60 * 1000;
    CallRecordingController model(timing);
    std::unique_ptr<QWidget> owned = filmPanel();
    QWidget &panel = *owned;
    QString id;
    CallRecordingController::PageHooks hooks;
    hooks.startRecording = [&id](const QString &, const QString &recordingId) { id = recordingId; };
    hooks.stopRecording = [] {};
    hooks.page = 1;
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    QTest::qWait(3000);
    const auto piece = [&](qint64 second) {
        QVariantMap map;
        map.insert(QStringLiteral("recordingId"), id);
        map.insert(QStringLiteral("at"), double(second * kRate));
        map.insert(QStringLiteral("rate"), double(kRate));
        map.insert(QStringLiteral("data"), QString::fromLatin1(secondOfSound(second).toBase64()));
        model.handleRecordingSound(map, 1);
    };
    const QString part = QFileInfo(*model.savedRecordingPath()).absolutePath() + QStringLiteral("/.audio.wav.part");
    const auto written = [&] { return (QFileInfo(part).size() - 44) / 2 / kRate; };
    const qint64 seconds = qint64(minutes) * 60;
    double startMiB = 0;
    for (qint64 s = 0; s < seconds; ++s) {
        piece(s);
        // As a page would: a second at a time, the writer keeping up.
        if (s % 30 == 29)
            (void)QTest::qWaitFor([&] { return written() >= s + 1; }, 60000);
        if (s == 59)
            startMiB = totalOf(::getpid()).rssMiB;
    }
    (void)QTest::qWaitFor([&] { return written() >= seconds; }, 120000);
    if (minutes > 1)
        round.mibPerMinute = (totalOf(::getpid()).rssMiB - startMiB) / (minutes - 1);
    QElapsedTimer clock;
    clock.start();
    model.stopRecording(&panel, hooks);
    QVariantMap done;
    done.insert(QStringLiteral("recordingId"), id);
    done.insert(QStringLiteral("streamed"), true);
    model.handleRecordingComplete(done, 1);
    if (QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 600000))
        round.stopSeconds = clock.elapsed() / 1000.0;
    round.status = model.recordingStatus();
    round.film = model.savedRecordingPath().value_or(QString());
    // The same sound joined by encoding it at the stop.
    return round;
}

double encodeAtStop(int minutes)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("audio.wav"));
    QFile file(wav);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(PageSoundWriter::wavHeader(kRate, qint64(minutes) * 60 * kRate));
    for (qint64 s = 0; s < qint64(minutes) * 60; ++s)
        file.write(secondOfSound(s));
    file.close();
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    CallRecordingController model;
    std::unique_ptr<QWidget> owned = filmPanel();
    QWidget &panel = *owned;
    CallRecordingController::PageHooks hooks;
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    QTest::qWait(3000);
    model.stopRecording(&panel, hooks);
    (void)QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("No sound")); }, 60000);
    const QString film = model.savedRecordingPath().value_or(QString());
    QElapsedTimer clock;
    clock.start();
    const bool ok = CallRecorder::muxVideoAndAudio(film, wav, dir.filePath(QStringLiteral("joined.mp4")));
    return ok ? clock.elapsed() / 1000.0 : -1;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int longMinutes = argc > 1 ? std::max(2, atoi(argv[1])) : 60;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("bench_recording_stop: load %.1f; a model page hands the sound over in 1 s pieces to the program's "
                "recording side (CallRecordingController)\n",
                load[0]);
    QList<double> shortStops, longStops;
    double perMinute = 0;
    // Order turning: short, long, long, short.
    for (const int minutes : {1, longMinutes, longMinutes, 1}) {
        Round r = record(minutes);
        std::printf("  %2d min: stop to \"Saved\" %.2f s (%s)%s\n", minutes, r.stopSeconds, qPrintable(r.status),
                    minutes > 1 ? qPrintable(QStringLiteral("; memory while the pieces came: %1 MiB per recorded minute")
                                                 .arg(r.mibPerMinute, 0, 'f', 2))
                                : "");
        if (r.stopSeconds < 0) {
            std::printf("  a round did not reach \"Saved\"\n");
            return 1;
        }
        (minutes == 1 ? shortStops : longStops) << r.stopSeconds;
        if (minutes > 1)
            perMinute = std::max(perMinute, r.mibPerMinute);
    }
    const auto median = [](QList<double> v) {
        std::sort(v.begin(), v.end());
        return (v.first() + v.last()) / 2;
    };
    const double difference = median(longStops) - median(shortStops);
    const double encoded = encodeAtStop(longMinutes);
    std::printf("stop to \"Saved\": %d min %.2f s, 1 min %.2f s, difference %.2f s (goal <= %.0f s): %s\n", longMinutes,
                median(longStops), median(shortStops), difference, kStopGoalSeconds,
                difference <= kStopGoalSeconds ? "MET" : "NOT MET");
    std::printf("the same %d min joined by encoding the sound at the stop: %.2f s\n", longMinutes, encoded);
    std::printf("program memory per recorded minute: %.2f MiB (goal <= %.0f): %s\n", perMinute, kMemoryGoalMiB,
                perMinute <= kMemoryGoalMiB ? "MET" : "NOT MET");
    return difference <= kStopGoalSeconds && perMinute <= kMemoryGoalMiB ? 0 : 1;
}
