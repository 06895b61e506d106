#include "BridgedWebPage.h"
#include "PrivatePulseAudio.h"
#include "SoundServerProbe.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineScriptCollection>
#include <pulse/def.h>

// On a sound server whose microphone has a dynamic latency, as a sound card's
// has, the engine's PulseAudio client hands sound on in small pieces and
// cannot starve: the run keeps the engine's own sound buffer and the pages'
// sound processing.
class TestSoundDecision : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (PrivatePulseAudio::executable().isEmpty())
            QSKIP("pulseaudio is not installed: no sound server to ask here");
        QString error;
        QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::silence), qPrintable(error));
    }
    void cleanupTestCase() { m_server.stop(); }

    // The run's decision, taken once: no larger buffer for the engine, and no
    // script that takes the pages' echo cancellation away.
    void dynamicLatencyKeepsProcessing()
    {
        const SoundServerInfo server = SoundServerProbe::ask(WebViewModule::soundProbeTimeoutMs);
        QVERIFY(server.reachable);
        QCOMPARE(server.serverName, QStringLiteral("pulseaudio"));
        QVERIFY(server.hasDefaultSource);
        QVERIFY(server.sourceFlags & PA_SOURCE_DYNAMIC_LATENCY);
        QVERIFY(!WebViewModule::soundWorkaround());
        const QByteArray flags = WebViewModule::engineFlags(QByteArray());
        QVERIFY2(!flags.contains("--audio-buffer-size"), flags.constData());
        BridgedWebPage page({QStringLiteral("fg")});
        QVERIFY(!page.runsFirst(QStringLiteral("fg-microphone")));
    }

    // No server, or one that never answers: the probe gives up (within its
    // time-out, without starting one) and the engine keeps its defaults.
    void noAnswerNoWorkaround_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("no server") << false;
        QTest::newRow("a server that never answers") << true;
    }
    void noAnswerNoWorkaround()
    {
        QFETCH(bool, listening);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString socket = dir.filePath(QStringLiteral("native"));
        QLocalServer silent;
        if (listening)
            QVERIFY2(silent.listen(socket), qPrintable(silent.errorString()));
        const QByteArray previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(socket));
        const SoundServerInfo server = SoundServerProbe::ask(500);
        qputenv("PULSE_SERVER", previous);
        QVERIFY(!server.reachable);
        QVERIFY(!SoundServerProbe::engineCanStarve(server));
    }

private:
    PrivatePulseAudio m_server;
};

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestSoundDecision test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sound_decision.moc"
