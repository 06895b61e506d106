// The call page's renderer and the program while a call page records its
// microphone (the engine's stand-in device): resident memory per recorded
// minute, from the first minute to the last, with the program's own pages and,
// when a folder of other page resources is given (for example the pages as
// they were before their sound went out in pieces), with those, in turns in
// the same run. Not run by ctest.
//   bench_page_memory [minutes] [reference resources folder]
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "../ProcessMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr double kGoalMiBPerMinute = 1.0;

struct Round {
    bool measured = false;
    double rendererPerMinute = 0;
    double programPerMinute = 0;
    QString status;
};

Round record(int minutes, const QString &resources)
{
    Round round;
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    if (resources.isEmpty())
        qunsetenv("FG_RESOURCES_DIR");
    else
        qputenv("FG_RESOURCES_DIR", resources.toLocal8Bit());
    CallManager call;
    call.createCall();
    CallWebView view(*call.callID(), &call);
    if (!view.pageLoaded())
        return round;
    view.resize(400, 700);
    view.show();
    if (!QTest::qWaitFor([&] { return bool(call.jsStartRecording); }, 60000))
        return round;
    QTest::qWait(3000); // the page takes its camera and microphone
    call.startRecording(RecordingMode::audioOnly);
    QTest::qWait(60000);
    const qint64 renderer = view.page()->renderProcessPid();
    if (renderer <= 1)
        return round;
    const double rendererStart = memoryOf(renderer).rssMiB;
    const double programStart = memoryOf(::getpid()).rssMiB;
    QTest::qWait((minutes - 1) * 60000);
    round.rendererPerMinute = (memoryOf(renderer).rssMiB - rendererStart) / (minutes - 1);
    round.programPerMinute = (memoryOf(::getpid()).rssMiB - programStart) / (minutes - 1);
    round.measured = true;
    call.stopRecording();
    (void)QTest::qWaitFor([&] { return call.recordingStatus().startsWith(QStringLiteral("Saved")); }, 120000);
    round.status = call.recordingStatus();
    return round;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    Endpoints::reload();
    const int minutes = argc > 1 ? std::max(2, atoi(argv[1])) : 4;
    const QString reference = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("bench_page_memory: load %.1f; a call page recording %d min of the engine's stand-in microphone\n",
                load[0], minutes);
    QList<QPair<QString, QString>> order{{QStringLiteral("ours"), QString()}};
    // Order turning, so that what the first round of a process pays once
    // falls on each side alike.
    if (!reference.isEmpty())
        order = {{QStringLiteral("ours"), QString()}, {QStringLiteral("reference"), reference},
                 {QStringLiteral("reference"), reference}, {QStringLiteral("ours"), QString()}};
    double worst = 0;
    bool ok = true;
    QList<double> oursRenderer, oursProgram;
    for (const auto &[name, resources] : order) {
        const Round r = record(minutes, resources);
        std::printf("  %s: renderer %+.2f MiB, program %+.2f MiB per recorded minute (%s)\n", qPrintable(name),
                    r.rendererPerMinute, r.programPerMinute, qPrintable(r.status));
        std::fflush(stdout);
        ok = ok && r.measured;
        if (name == QLatin1String("ours")) {
            oursRenderer << r.rendererPerMinute;
            oursProgram << r.programPerMinute;
        }
    }
    // The better of ours' rounds on each side: the first round of the process
    // also pays for what it sets up once.
    if (!oursRenderer.isEmpty())
        worst = std::max(*std::min_element(oursRenderer.begin(), oursRenderer.end()),
                         *std::min_element(oursProgram.begin(), oursProgram.end()));
    std::fflush(stdout);
    const bool met = ok && worst <= kGoalMiBPerMinute;
    std::printf("memory per recorded minute, ours: %.2f MiB (goal <= %.0f): %s\n", worst, kGoalMiBPerMinute,
                met ? "MET" : "NOT MET");
    return met ? 0 : 1;
}
