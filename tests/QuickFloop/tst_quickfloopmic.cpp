#include "Paths.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"

#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <csignal>
#include <sys/prctl.h>

// Records a quick floop through QtMultimedia from a private sound server whose
// only microphone is a 440 Hz sine source.
class TestQuickFloopMic : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void recordsTheMicrophoneToWav();

private:
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/pa-XXXXXX")};
    QProcess m_server;
};

void TestQuickFloopMic::initTestCase()
{
    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty())
        QSKIP("pulseaudio is not installed: the real microphone path cannot be tried here");
    QVERIFY(m_runtime.isValid());
    const QString socket = m_runtime.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_runtime.path());
    env.insert(QStringLiteral("HOME"), m_runtime.path());
    m_server.setProcessEnvironment(env);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_server.start(pulseaudio,
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--log-target=stderr"), QStringLiteral("-L"), QStringLiteral("module-null-sink"),
                    QStringLiteral("-L"), QStringLiteral("module-sine-source rate=48000 frequency=440"),
                    QStringLiteral("-L"),
                    QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    QVERIFY2(m_server.waitForStarted(5000), qPrintable(m_server.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(socket) || m_server.state() == QProcess::NotRunning,
                              "the sound server did not open its socket", 10000);
    QVERIFY2(m_server.state() == QProcess::Running, m_server.readAll().constData());
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
}

void TestQuickFloopMic::cleanupTestCase()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(3000)) {
        m_server.kill();
        m_server.waitForFinished(3000);
    }
}

void TestQuickFloopMic::recordsTheMicrophoneToWav()
{
    QuickFloop qf(std::make_shared<FakeKeyboardHook>(), nullptr);
    qf.activateNimbo();
    QCOMPARE(qf.phase(), QuickFloop::Phase::recording);
    const QString temp = *qf.outputURL();
    QVERIFY(temp.startsWith(Paths::privateTemp() + QStringLiteral("/quickfloop_")));
    // Long enough for the sine source to be running for a while.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(temp).size() > 44 + 48000 * 2, 15000);
    qf.hud()->panel()->findChild<QPushButton *>(QStringLiteral("sendButton"))->click();
    QCOMPARE(qf.phase(), QuickFloop::Phase::idle); // no uploader

    const QDir nimbo(Paths::recordings() + QStringLiteral("/nimbo"));
    const QStringList folders = nimbo.entryList({QStringLiteral("nimbo-*")}, QDir::Dirs);
    QCOMPARE(folders.size(), 1);
    QFile wav(nimbo.filePath(folders.first() + QLatin1Char('/') + folders.first() + QStringLiteral(".wav")));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 22), quint16(1));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 24), quint32(48000));
    const quint32 dataBytes = qFromLittleEndian<quint32>(bytes.constData() + 40);
    QCOMPARE(qint64(dataBytes), qint64(bytes.size() - 44));

    // The last half second: a loud 440 Hz tone (zero crossings twice per period).
    const int frames = 24000;
    QVERIFY(int(dataBytes / 2) > frames);
    const char *end = bytes.constData() + bytes.size();
    int peak = 0, crossings = 0;
    qint16 previous = qFromLittleEndian<qint16>(end - 2 * frames);
    for (int i = 1; i < frames; ++i) {
        const qint16 v = qFromLittleEndian<qint16>(end - 2 * (frames - i));
        peak = std::max(peak, std::abs(int(v)));
        if ((previous < 0) != (v < 0))
            ++crossings;
        previous = v;
    }
    QVERIFY2(peak > 8000, qPrintable(QString::number(peak)));
    QVERIFY2(std::abs(crossings - 440) < 30, qPrintable(QString::number(crossings)));
}

QTEST_MAIN(TestQuickFloopMic)
#include "tst_quickfloopmic.moc"
