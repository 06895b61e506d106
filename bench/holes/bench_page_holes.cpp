// A call recording's stop, from the stop to "Saved", when its page handed its
// sound over in one-second pieces that carry 100,000 one-frame holes between
// them, against the same pieces without holes. The recording side is the
// program's own (CallRecordingController and its writer); the page is a model
// that hands every piece over at once, then stops: whatever the holes cost is
// still to do at the stop. Rounds alternate: none, holes, holes, none.
// Not run by ctest.
#include "CallRecordingController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr int kHoles = 100000;
constexpr double kGoalSeconds = 1.0; // the stop with holes within this of the one without

QByteArray secondOfSound(qint64 second)
{
    QByteArray bytes(kRate * 2, Qt::Uninitialized);
    auto *s = reinterpret_cast<qint16 *>(bytes.data());
    for (int i = 0; i < kRate; ++i)
        s[i] = qint16(std::lround(0.3 * 32767 * std::sin(2 * M_PI * 440 * double(second * kRate + i) / kRate)));
    return bytes;
}

struct Round {
    double stopSeconds = -1;
    QString status;
};

Round record(bool holes)
{
    Round round;
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    CallRecordingController::Timing timing;
    timing.soundAheadMs = qint64(kSeconds + 60) * 1000;
    CallRecordingController model(timing);
    QString id;
    CallRecordingController::PageHooks hooks;
    hooks.startRecording = [&id](const QString &, const QString &recordingId) { id = recordingId; };
    hooks.stopRecording = [] {};
    hooks.page = 1;
    model.startRecording(RecordingMode::audioOnly, nullptr, hooks);
    // The holes go with the pieces after the first, each a frame of silence
    // somewhere in the second handed over before.
    const int perPiece = kHoles / (kSeconds - 1) + 1;
    int left = holes ? kHoles : 0;
    qint64 at = 0;
    for (qint64 second = 0; second < kSeconds; ++second) {
        QVariantMap map;
        map.insert(QStringLiteral("recordingId"), id);
        QVariantList said;
        for (int i = 0; second > 0 && i < perPiece && left > 0; ++i, --left) {
            said << QVariant(QVariantList{double(at - kRate + (i * 7919) % kRate), 1.0});
            ++at;
        }
        if (!said.isEmpty())
            map.insert(QStringLiteral("holes"), said);
        map.insert(QStringLiteral("at"), double(at));
        map.insert(QStringLiteral("rate"), double(kRate));
        map.insert(QStringLiteral("data"), QString::fromLatin1(secondOfSound(second).toBase64()));
        model.handleRecordingSound(map, 1);
        at += kRate;
    }
    QElapsedTimer clock;
    clock.start();
    model.stopRecording(nullptr, hooks);
    QVariantMap done;
    done.insert(QStringLiteral("recordingId"), id);
    done.insert(QStringLiteral("streamed"), true);
    model.handleRecordingComplete(done, 1);
    if (QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 600000))
        round.stopSeconds = clock.elapsed() / 1000.0;
    round.status = model.recordingStatus();
    return round;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("bench_page_holes: load %.1f; %d s of sound in 1 s pieces, with %d one-frame holes or none, handed "
                "to the program's recording side (CallRecordingController) at once, then the stop\n",
                load[0], kSeconds, kHoles);
    QList<double> none, holes;
    for (const bool withHoles : {false, true, true, false}) {
        const Round r = record(withHoles);
        std::printf("  %s: stop to \"Saved\" %.2f s (%s)\n", withHoles ? "holes" : "none ", r.stopSeconds,
                    qPrintable(r.status));
        if (r.stopSeconds < 0) {
            std::printf("  a round did not reach \"Saved\"\n");
            return 1;
        }
        (withHoles ? holes : none) << r.stopSeconds;
    }
    const auto mean = [](const QList<double> &v) { return (v.first() + v.last()) / 2; };
    const double difference = mean(holes) - mean(none);
    std::printf("stop to \"Saved\": with %d holes %.2f s, none %.2f s, difference %.2f s (goal < %.0f s): %s\n", kHoles,
                mean(holes), mean(none), difference, kGoalSeconds, difference < kGoalSeconds ? "MET" : "NOT MET");
    return difference < kGoalSeconds ? 0 : 1;
}
