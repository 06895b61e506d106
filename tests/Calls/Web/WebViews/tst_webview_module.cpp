#include "SoundServerProbe.h"
#include "WebViewModule.h"

#include <QTest>
#include <pulse/def.h>

class TestWebViewModule : public QObject {
    Q_OBJECT
private slots:
    // The engine's switches keep the user's own and add the in-process audio
    // service once, into the user's feature list when there is one (a second
    // switch of the same name would replace it), and, where the run needs it,
    // the larger sound buffer unless the user chose a size.
    void engineFlags_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<bool>("largeBuffer");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray buffer = " --audio-buffer-size=12000";
        const QByteArray inProcess = "--disable-features=AudioServiceOutOfProcess";
        for (const bool large : {false, true}) {
            const QByteArray added = large ? buffer : QByteArray();
            const char *sound = large ? "large buffer" : "engine's buffer";
            QTest::addRow("none, %s", sound) << QByteArray() << large << QByteArray(inProcess + added);
            QTest::addRow("other switches, %s", sound)
                << QByteArray("--no-zygote --lang=de") << large
                << QByteArray("--no-zygote --lang=de " + inProcess + added);
            QTest::addRow("a feature list, %s", sound)
                << QByteArray("--disable-features=WebUSB --foo") << large
                << QByteArray("--disable-features=AudioServiceOutOfProcess,WebUSB --foo" + added);
            QTest::addRow("the user enables it, %s", sound)
                << QByteArray("--enable-features=AudioServiceOutOfProcess") << large
                << QByteArray("--enable-features=AudioServiceOutOfProcess" + added);
            QTest::addRow("the user's buffer size, %s", sound)
                << QByteArray("--audio-buffer-size=512") << large
                << QByteArray("--audio-buffer-size=512 " + inProcess);
        }
        QTest::newRow("already there") << QByteArray(inProcess + buffer) << true << QByteArray(inProcess + buffer);
    }
    void engineFlags()
    {
        QFETCH(QByteArray, user);
        QFETCH(bool, largeBuffer);
        QFETCH(QByteArray, expected);
        QCOMPARE(WebViewModule::engineFlags(user, largeBuffer), expected);
    }

    // The log names the sound buffer the engine really gets: the user's where
    // they set a size it takes, the program's otherwise.
    void soundWorkaroundNote_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QString>("buffer");
        const QString program = QStringLiteral("with a sound buffer of 12000 frames (250 ms at 48 kHz)");
        QTest::newRow("none") << QByteArray() << program;
        QTest::newRow("other switches") << QByteArray("--lang=de --no-zygote") << program;
        QTest::newRow("the user's") << QByteArray("--lang=de --audio-buffer-size=4800 --no-zygote")
                                    << QStringLiteral("with a sound buffer of 4800 frames (100 ms at 48 kHz), "
                                                      "as the user's switches set it");
        QTest::newRow("the last of two") << QByteArray("--audio-buffer-size=4800 --audio-buffer-size=512")
                                         << QStringLiteral("with a sound buffer of 512 frames (10.67 ms at 48 kHz), "
                                                           "as the user's switches set it");
        for (const char *bad : {"--audio-buffer-size=0", "--audio-buffer-size=12k", "--audio-buffer-size"})
            QTest::addRow("not a size: %s", bad)
                << QByteArray(bad)
                << QStringLiteral("with the engine's own sound buffer (the user's %1 is not a size it takes)")
                       .arg(QLatin1String(bad));
    }
    void soundWorkaroundNote()
    {
        QFETCH(QByteArray, user);
        QFETCH(QString, buffer);
        QCOMPARE(WebViewModule::soundWorkaroundNote(QStringLiteral("pulseaudio"), user),
                 QStringLiteral("the sound server (pulseaudio) records from a microphone with a fixed latency: the "
                                "pages record without echo cancellation, ")
                     + buffer);
    }

    // The engine's PulseAudio client can starve only on PulseAudio itself with
    // a microphone of a fixed latency; nowhere else do the pages lose their
    // sound processing.
    void engineCanStarve_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<bool>("hasSource");
        QTest::addColumn<quint32>("sourceFlags");
        QTest::addColumn<bool>("starves");
        // As a pipe source's and a sound card's (timer-scheduled) flags are.
        const quint32 fixed = PA_SOURCE_LATENCY | PA_SOURCE_DECIBEL_VOLUME;
        const quint32 dynamic = fixed | PA_SOURCE_HARDWARE | PA_SOURCE_DYNAMIC_LATENCY;
        const QString pulse = QStringLiteral("pulseaudio");
        const QString pipeWire = QStringLiteral("PulseAudio (on PipeWire 0.3.65)");
        QTest::newRow("PulseAudio, fixed latency") << true << pulse << true << fixed << true;
        QTest::newRow("PulseAudio, dynamic latency") << true << pulse << true << dynamic << false;
        QTest::newRow("PipeWire, fixed latency") << true << pipeWire << true << fixed << false;
        QTest::newRow("PipeWire, dynamic latency") << true << pipeWire << true << dynamic << false;
        QTest::newRow("PulseAudio, no microphone") << true << pulse << false << quint32(0) << false;
        QTest::newRow("no server") << false << QString() << false << quint32(0) << false;
    }
    void engineCanStarve()
    {
        QFETCH(bool, reachable);
        QFETCH(QString, serverName);
        QFETCH(bool, hasSource);
        QFETCH(quint32, sourceFlags);
        QFETCH(bool, starves);
        const SoundServerInfo info{reachable, serverName, hasSource, sourceFlags};
        QCOMPARE(SoundServerProbe::engineCanStarve(info), starves);
    }

    // Without the module nothing is provided: the caller shows an empty page.
    void noModuleNoViews()
    {
        QVERIFY(!WebViewModule::loaded());
        QVERIFY(WebViewModule::candidatePaths().first().endsWith(QLatin1String("/libfg_webviews.so")));
    }
};

QTEST_APPLESS_MAIN(TestWebViewModule)
#include "tst_webview_module.moc"
