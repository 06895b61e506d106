#include "BusyLoops.h"
#include "ChildProcess.h"
#include "FakeHttpServer.h"
#include "PrivateDBus.h"
#include "PrivatePipeWire.h"
#include "PrivatePulseAudio.h"
#include "TestWav.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QtEndian>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sched.h>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A desktop's StatusNotifierItem host, as far as a tray icon needs one: the
// watcher says a host is there and takes the icons' registrations.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }
    QStringList m_items;
public slots:
    void RegisterStatusNotifierItem(const QString &service) { m_items << service; }
    void RegisterStatusNotifierHost(const QString &) {}
};

// The desktop's notification server, as far as a tray icon's messages need
// one: it keeps what it was asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList summaries;
    QStringList bodies;
public slots:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        summaries << summary;
        bodies << body;
        return uint(summaries.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
};

// One run of the program: its own HOME, XDG folders and private runtime
// folder, every server on loopback, a private session bus, and no sound server
// (nothing starts one on its behalf).
class AppHome {
public:
    AppHome()
    {
        for (const char *d : {"home", "config", "data", "cache", "runtime", "tmp"})
            QDir().mkpath(m_dir.filePath(QString::fromLatin1(d)));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }
    QString socketPath() const { return file(QStringLiteral("runtime/floop-grip/app.sock")); }

    QProcessEnvironment environment(const QString &busAddress) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), file(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), file(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), file(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), file(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), file(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), file(QStringLiteral("tmp")));
        for (const char *name : {"FG_PLATFORM_API_URL", "FG_PLATFORM_WEB_URL", "FG_CHAT_SOCKET_URL",
                                 "FG_PROGRAM_WEB_URL", "FG_SIGNALLING_URL", "FG_AUTH_URL", "FG_TELEGRAM_API_URL",
                                 "FG_AGENT_SERVER_URL", "FG_DEVTOOLS_URL", "FG_NODE_DOWNLOAD_URL",
                                 "FG_FFMPEG_DOWNLOAD_URL", "FG_CHROMIUM_DOWNLOAD_URL"})
            env.insert(QString::fromLatin1(name), m_server.baseUrl());
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + file(QStringLiteral("no-sound-server")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }

private:
    QTemporaryDir m_dir;
    FakeHttpServer m_server;
};

// A call's streamed sound as a kill an hour ago left it: a second of tone
// whose header still gives an earlier piece's length. Its folder, or "" when
// it could not be written.
QString leaveCutCallSound(const AppHome &home)
{
    const QString folder = home.file(QStringLiteral("home/Downloads/floop-grip/calls/call_2026-01-01_10-00-00"));
    QByteArray sound = toneWav(1.0);
    qToLittleEndian(quint32(36 + 960), sound.data() + 4);
    qToLittleEndian(quint32(960), sound.data() + 40);
    QFile part(folder + QStringLiteral("/.audio.wav.part"));
    if (!QDir().mkpath(folder) || !part.open(QIODevice::WriteOnly) || part.write(sound) != sound.size()
        || !part.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime))
        return QString();
    return folder;
}

using Child = ChildProcess;

bool canConnect(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    return socket.waitForConnected(200);
}

// Every process descended from `root`, read from /proc.
QList<qint64> descendants(qint64 root)
{
    QHash<qint64, qint64> parentOf;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    QList<qint64> out;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        for (qint64 p = it.value(); p > 1; p = parentOf.value(p, 0)) {
            if (p == root) {
                out << it.key();
                break;
            }
        }
    }
    return out;
}

int renderers(qint64 root)
{
    int count = 0;
    for (qint64 pid : descendants(root)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--type=renderer"))
            ++count;
    }
    return count;
}

// How many recording streams the sound server at PULSE_SERVER has open.
int soundServerRecordings()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
        return -1;
    const QByteArray out = pactl.readAllStandardOutput().trimmed();
    return out.isEmpty() ? 0 : int(out.count('\n')) + 1;
}

// The web engine's renderers among the processes descended from `root`.
QList<qint64> rendererPids(qint64 root)
{
    QList<qint64> out;
    for (qint64 pid : descendants(root)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--type=renderer"))
            out << pid;
    }
    return out;
}

// When a process started (clock ticks since boot), from /proc; 0 when it is gone.
qint64 startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

// Processes of the program under test stopped by the test: those still there
// (the same process, not a later one with its number) run again at the end,
// whatever the test's outcome, and end as their program has.
class StoppedProcesses {
public:
    void stop(qint64 pid)
    {
        const qint64 started = startTime(pid);
        if (pid > 1 && started > 0 && ::kill(pid_t(pid), SIGSTOP) == 0)
            m_stopped.append({pid, started});
    }
    int count() const { return int(m_stopped.size()); }
    ~StoppedProcesses()
    {
        for (const auto &[pid, started] : m_stopped)
            if (startTime(pid) == started)
                ::kill(pid_t(pid), SIGCONT);
    }

private:
    QList<QPair<qint64, qint64>> m_stopped;
};

bool hasRenderer(qint64 root)
{
    for (qint64 pid : descendants(root)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--type=renderer"))
            return true;
    }
    return false;
}

// Whether the process has a shared object whose file name contains `name` mapped.
bool maps(qint64 pid, const QByteArray &name)
{
    QFile file(QStringLiteral("/proc/%1/maps").arg(pid));
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(name);
}

// Each track's length (pictures, sound) as ffprobe reads the film; -1 where
// there is none. `headerSeconds` receives the length the film's header
// declares (0 when it declares none, as a fragmented film's does).
struct Tracks {
    double pictures = -1, sound = -1, headerSeconds = 0;
    QString text;
};
Tracks probeFilm(const QString &ffprobe, const QString &path)
{
    Tracks t;
    QProcess probe;
    probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                          QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"),
                          QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(30000))
        return t;
    t.text = QString::fromUtf8(probe.readAllStandardOutput());
    for (const QString &line : t.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(','));
        if (fields.size() == 2)
            (fields.at(0) == QLatin1String("video") ? t.pictures : t.sound) = fields.at(1).toDouble();
    }
    // The movie header's own length ("mvhd" in the top-level "moov": its time
    // scale and duration); none where pictures come in fragments ("moof").
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return t;
    QByteArray moov;
    bool fragments = false;
    for (qint64 at = 0; at + 8 <= file.size();) {
        file.seek(at);
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            break;
        quint64 size = qFromBigEndian<quint32>(head.constData());
        if (size == 1 && head.size() == 16)
            size = qFromBigEndian<quint64>(head.constData() + 8);
        if (size < 8)
            break;
        const QByteArray type = head.mid(4, 4);
        if (type == "moof")
            fragments = true;
        if (type == "moov" && file.seek(at + 8))
            moov = file.read(qint64(size) - 8);
        at += qint64(size);
    }
    const qsizetype at = moov.indexOf("mvhd");
    if (!fragments && at >= 0 && at + 28 <= moov.size()) {
        const auto *p = reinterpret_cast<const uchar *>(moov.constData() + at + 4);
        const bool wide = p[0] == 1;
        const quint32 scale = qFromBigEndian<quint32>(p + (wide ? 20 : 12));
        const quint64 duration = wide ? qFromBigEndian<quint64>(p + 24) : qFromBigEndian<quint32>(p + 16);
        if (scale > 0)
            t.headerSeconds = double(duration) / scale;
    }
    return t;
}

// Whether the file is a JPEG written to its end (its end-of-image mark last).
bool wholeJpeg(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    return bytes.size() > 4 && bytes.startsWith("\xff\xd8") && bytes.endsWith("\xff\xd9");
}


// Whether a process of ours has ended as far as it can: gone, or its main
// thread a zombie (the rest then only leave, as the kernel lets them).
bool threadsEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype name = line.lastIndexOf(')');
    return name < 0 || line.size() < name + 3 || line[name + 2] == 'Z' || line[name + 2] == 'X';
}

// Busy loops of the test's own on one processor, with every thread of a
// program of ours moved there: the program gets a small share of it, as on a
// machine whose every core is taken. The loops end with this object, each by
// its own process.
class StarvedOnOneCpu {
public:
    bool starve(qint64 pid, int loops)
    {
        if (pid <= 1 || !m_loops.start(loops))
            return false;
        const int cpu = m_loops.pinToOneCpu();
        if (cpu < 0)
            return false;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const QStringList threads =
            QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads)
            ::sched_setaffinity(pid_t(thread.toLongLong()), sizeof one, &one);
        return !threads.isEmpty();
    }

private:
    BusyLoops m_loops;
};
} // namespace

class TestAppProcess : public QObject {
    Q_OBJECT

    PrivateDBus m_bus;
    QString m_busAddress;

private slots:
    void initTestCase()
    {
        QString error;
        m_busAddress = m_bus.start(QStringLiteral("session"), &error);
        if (m_busAddress.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no private session bus: ") + error));
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (run through ctest: xvfb-run)");
    }

    void quitEndsTheProcess_data()
    {
        QTest::addColumn<QString>("tray");
        QTest::newRow("XEmbed tray host") << "xembed";
        QTest::newRow("StatusNotifier host") << "statusnotifier";
        QTest::newRow("no tray") << "none";
    }
    void quitEndsTheProcess()
    {
        QFETCH(QString, tray);
        AppHome home;
        Child host;
        FakeStatusNotifierWatcher watcher;
        const QString connectionName = QStringLiteral("watcher-") + QString::fromLatin1(QTest::currentDataTag());
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, connectionName);
        if (tray == QLatin1String("xembed")) {
            QVERIFY(host.start(QStringLiteral(FG_FAKE_XEMBED_TRAY), {}, QProcessEnvironment::systemEnvironment()));
            QTRY_VERIFY2_WITH_TIMEOUT(host.says("ready"), host.output().constData(), 10000);
        } else if (tray == QLatin1String("statusnotifier")) {
            QVERIFY(bus.isConnected());
            QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                       QDBusConnection::ExportAllContents));
            QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        }

        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, home.environment(m_busAddress)));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        // The tray the case names is the one in use.
        if (tray == QLatin1String("xembed")) {
            QVERIFY2(app.says("driver: tray icon shown"), app.output().constData());
            QTRY_VERIFY2_WITH_TIMEOUT(host.says("docked"), host.output().constData(), 10000);
        } else if (tray == QLatin1String("statusnotifier")) {
            QVERIFY2(app.says("driver: tray icon shown"), app.output().constData());
            QTRY_VERIFY_WITH_TIMEOUT(!watcher.m_items.isEmpty(), 10000);
        } else {
            QVERIFY2(app.says("driver: no tray icon"), app.output().constData());
        }

        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("pressing quit"), app.output().constData(), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running(), app.output().constData(), 30000);
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);

        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // A call recording the program's end cut off (here its streamed sound
    // alone, an audio recording) is joined up at the next start and the user
    // is told so.
    void cutRecordingIsToldAtStart()
    {
        AppHome home;
        const QString folder = leaveCutCallSound(home);
        QVERIFY(!folder.isEmpty());

        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, home.environment(m_busAddress)));
        QTRY_VERIFY2_WITH_TIMEOUT(
            app.says("Recovered a recording cut off when Floop-Grip ended: call_2026-01-01_10-00-00"),
            app.output().constData(), 30000);
        QFile video(folder + QStringLiteral("/video.mp4"));
        QVERIFY(video.open(QIODevice::ReadOnly));
        QCOMPARE(video.readAll(), toneWav(1.0));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running(), app.output().constData(), 30000);
    }

    // The tray's message about a recovered recording is titled with the
    // program's name as its text spells it, as the desktop shows it.
    void theRecoveryMessageBearsTheProgramsName()
    {
        AppHome home;
        QVERIFY(!leaveCutCallSound(home).isEmpty());

        FakeStatusNotifierWatcher watcher;
        FakeNotifications notifications;
        const QString connectionName = QStringLiteral("notifications");
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, connectionName);
        QVERIFY(bus.isConnected());
        QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents));
        QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, home.environment(m_busAddress)));
        QTRY_VERIFY2_WITH_TIMEOUT(!notifications.summaries.isEmpty(), app.output().constData(), 60000);
        QCOMPARE(notifications.summaries.first(), QStringLiteral("Floop-Grip"));
        QCOMPARE(notifications.bodies.first(),
                 QStringLiteral("Recovered a recording cut off when Floop-Grip ended: call_2026-01-01_10-00-00"));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running(), app.output().constData(), 30000);

        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(connectionName);
    }

    void killedWhileRecordingIsRecoveredAtTheNextStart_data()
    {
        QTest::addColumn<int>("seconds");
        // Within the first seconds the page has handed no sound over yet.
        QTest::newRow("5 s in") << 5;
        QTest::newRow("30 s in") << 30;
    }
    // The program killed (SIGKILL by its pid) during a Full A/V recording (the
    // page handing its sound over as it records): the next start joins the
    // film's pictures and sound up to their last piece into one plain film
    // with its thumbnail, lists it once and says so.
    void killedWhileRecordingIsRecoveredAtTheNextStart()
    {
        QFETCH(int, seconds);
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffprobe.isEmpty())
            QSKIP("needs ffprobe to read the recovered film");
        AppHome home;
        QProcessEnvironment env = home.environment(m_busAddress);
        // The engine's own stand-in camera and microphone: the page records without a sound server.
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--use-fake-device-for-media-stream"));
        {
            Child app;
            QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, env));
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
            app.process().write("open zoderidez://call/cut-call\nrecord\n");
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("recording"), app.output().constData(), 90000);
            QTest::qWait(seconds * 1000);
            app.signal(SIGKILL);
            QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 10000);
        }
        const QString calls = home.file(QStringLiteral("home/Downloads/floop-grip/calls"));
        QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        const QString folder = calls + QLatin1Char('/') + folders.first();
        Child again;
        QVERIFY(again.start(QStringLiteral(FG_APP_DRIVER), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(again.says("Recovered a recording cut off when Floop-Grip ended: " + folders.first().toUtf8()),
                                  again.output().constData(), 120000);
        const Tracks film = probeFilm(ffprobe, folder + QStringLiteral("/video.mp4"));
        qInfo("killed %d s in, recovered: %.2f s of pictures, %.2f s of sound, %.2f s in its header", seconds,
              film.pictures, film.sound, film.headerSeconds);
        QVERIFY2(film.pictures >= seconds - 4 && film.pictures <= seconds + 4, qPrintable(film.text));
        if (seconds >= 15)
            QVERIFY2(film.sound >= seconds - 6 && film.sound <= seconds + 4, qPrintable(film.text));
        QVERIFY2(film.headerSeconds >= film.pictures - 1, qPrintable(film.text));
        QVERIFY(wholeJpeg(folder + QStringLiteral("/thumbnail.jpg")));
        // One recording: no part, no second film.
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : files)
            QVERIFY2(!name.endsWith(QLatin1String(".part")) && !name.startsWith(QLatin1String("video-")),
                     qPrintable(files.join(QLatin1Char(' '))));
        again.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(!again.running(), again.output().constData(), 30000);
    }

    // A log-out or shut-down (SIGTERM and SIGHUP by the program's pid) during a Full A/V
    // recording ends the program as Quit does, within 5 s also where the
    // machine leaves it little of a processor: the film is saved whole with
    // its sound up to the signal and its thumbnail, and the next start has
    // nothing to recover; or, where the end's bound came first, the next
    // start recovers what was not saved yet, nothing of it lost.
    void endSignalSavesTheRecordingAsQuitDoes_data()
    {
        QTest::addColumn<int>("busyLoops");
        QTest::newRow("as a session's end sends them") << 0;
        QTest::newRow("the program starved on one processor") << 12;
    }
    void endSignalSavesTheRecordingAsQuitDoes()
    {
        QFETCH(int, busyLoops);
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffprobe.isEmpty())
            QSKIP("needs ffprobe to read the saved film");
        AppHome home;
        QProcessEnvironment env = home.environment(m_busAddress);
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--use-fake-device-for-media-stream"));
        qint64 took = 0;
        double recordedSeconds = 0;
        QByteArray output;
        {
            Child app;
            QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, env));
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
            app.process().write("open zoderidez://call/term-call\nrecord\n");
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("recording"), app.output().constData(), 90000);
            QElapsedTimer recording;
            recording.start();
            QTest::qWait(14000);
            std::optional<StarvedOnOneCpu> starved(std::in_place);
            if (busyLoops)
                QVERIFY(starved->starve(app.process().processId(), busyLoops));
            recordedSeconds = recording.elapsed() / 1000.0;
            const qint64 pid = app.process().processId();
            QElapsedTimer ending;
            ending.start();
            // As a session's end sends them: SIGTERM, then SIGHUP at once.
            app.signal(SIGTERM);
            app.signal(SIGHUP);
            // Ended once none of its threads runs any more; the kernel's freeing
            // of its memory after that takes a starved processor seconds.
            while (!threadsEnded(pid) && ending.elapsed() < 60000)
                QTest::qWait(20);
            took = ending.elapsed();
            starved.reset();
            QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 60000);
            output = app.output();
            QVERIFY2(app.process().exitStatus() == QProcess::NormalExit, output.constData());
        }
        const bool boundFirst = output.contains("[App] not ended 4.5 s after the signal");
        qInfo("ended %lld ms after SIGTERM%s", took, boundFirst ? ", at the bound" : "");
        QVERIFY2(took < 5000, output.constData());
        QVERIFY2(output.contains("[App] ending on signal 15 as Quit does"), output.constData());
        const QString calls = home.file(QStringLiteral("home/Downloads/floop-grip/calls"));
        const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY2(folders.size() == 1, output.constData());
        const QString folder = calls + QLatin1Char('/') + folders.first();
        Child again;
        QVERIFY(again.start(QStringLiteral(FG_APP_DRIVER), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(again.says("driver: "), again.output().constData(), 30000);
        if (boundFirst) {
            // The bound may also have come after the film was saved, with nothing
            // left to recover: either way the folder ends up holding it whole.
            const auto saved = [&] {
                const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
                return files.contains(QStringLiteral("video.mp4")) && files.contains(QStringLiteral("thumbnail.jpg"))
                       && std::none_of(files.begin(), files.end(), [](const QString &name) {
                              return name.endsWith(QLatin1String(".part")) || name.startsWith(QLatin1String("video-"));
                          });
            };
            QTRY_VERIFY2_WITH_TIMEOUT(again.says("Recovered a recording cut off when Floop-Grip ended: "
                                                 + folders.first().toUtf8())
                                          || saved(),
                                      again.output().constData(), 120000);
        } else {
            QTest::qWait(3000);
            QVERIFY2(!again.says("Recovered"), again.output().constData());
        }
        again.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(!again.running(), again.output().constData(), 30000);
        const Tracks film = probeFilm(ffprobe, folder + QStringLiteral("/video.mp4"));
        qInfo("saved: %.2f s of pictures, %.2f s of sound, recorded %.2f s before the signal", film.pictures,
              film.sound, recordedSeconds);
        // The test sees the start later than it was: the sound lasts at least as long.
        QVERIFY2(film.sound >= recordedSeconds - 0.5, qPrintable(film.text + QString::fromUtf8(output)));
        QVERIFY2(film.sound <= film.pictures + 0.5, qPrintable(film.text));
        QVERIFY(wholeJpeg(folder + QStringLiteral("/thumbnail.jpg")));
        const QStringList hidden = QDir(folder).entryList(QDir::Hidden | QDir::Files | QDir::NoDotAndDotDot)
                                       .filter(QStringLiteral(".part"));
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QLatin1Char(' '))));
    }

    // With a sound server running, the call and room pages record from it on
    // the web engine's audio thread; Quit must still end the process at once
    // and leave the next start free to run. Ten runs: the engine's teardown is
    // a race that a single run rarely loses.
    void quitWithPagesOpenOnASoundServer()
    {
        if (PrivatePulseAudio::executable().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
            QSKIP("needs pulseaudio and pactl");
        PrivatePulseAudio pulse;
        QString error;
        if (!pulse.start(&error))
            QSKIP(qPrintable(QStringLiteral("no private sound server: ") + error));
        constexpr int kRuns = 10;
        // A lost race never ends; a busy machine has taken over 5 s to end a
        // quit that was not lost, so the bound tells the two apart, not speed.
        constexpr int kQuitBoundMs = 20000;
        for (int run = 1; run <= kRuns; ++run) {
            AppHome home;
            QProcessEnvironment env = home.environment(m_busAddress);
            env.insert(QStringLiteral("PULSE_SERVER"), qEnvironmentVariable("PULSE_SERVER"));
            Child app;
            QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, env));
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
            const qint64 pid = app.process().processId();
            app.process().write("open zoderidez://call/quit-call\n");
            QTRY_VERIFY2_WITH_TIMEOUT(!app.running() || soundServerRecordings() >= 1, app.output().constData(), 60000);
            app.process().write("open zoderidez://room/quit-room\n");
            QTRY_VERIFY2_WITH_TIMEOUT(!app.running() || soundServerRecordings() >= 2, app.output().constData(), 60000);
            QVERIFY2(app.running(), app.output().constData());
            QVERIFY(renderers(pid) >= 1);

            app.process().write("quit\n");
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("pressing quit"), app.output().constData(), 10000);
            QElapsedTimer quitting;
            quitting.start();
            QTRY_VERIFY_WITH_TIMEOUT(!app.running(), kQuitBoundMs);
            const QByteArray why = "run " + QByteArray::number(run) + " after " + QByteArray::number(quitting.elapsed())
                                   + " ms:\n" + app.output();
            QVERIFY2(app.process().exitStatus() == QProcess::NormalExit, why.constData());
            QVERIFY2(app.process().exitCode() == 0, why.constData());

            // The lock went with the process: the next start runs at once.
            Child next;
            QVERIFY(next.start(QStringLiteral(FG_APP_BINARY), {}, env));
            QTRY_VERIFY2_WITH_TIMEOUT(!next.running() || canConnect(home.socketPath()), next.output().constData(),
                                      30000);
            QVERIFY2(next.running(), next.output().constData());
            QVERIFY2(!next.says("did not answer"), next.output().constData());
        }
    }

    void quitEndsWithAStuckPage_data()
    {
        QTest::addColumn<bool>("rendererStopped");
        // Quit while the call records, its page's renderer stopped (a
        // swapping machine, a debugger), on a sound server: the page holds
        // the microphone and can neither let it go nor hand its sound over.
        QTest::newRow("renderer stopped while recording") << true;
        // Quit while the film waits for its sound from a page whose script
        // is kept busy for 22 s at the stop: it answers nothing meanwhile.
        QTest::newRow("script busy after the stop") << false;
    }
    // Quit with a call page that does not answer: the page is ended when it
    // has not stopped its camera and microphone in time, its film is kept
    // silent and says why, and the process ends within 5 s.
    void quitEndsWithAStuckPage()
    {
        QFETCH(bool, rendererStopped);
        PrivatePulseAudio pulse;
        if (rendererStopped) {
            if (PrivatePulseAudio::executable().isEmpty()
                || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
                QSKIP("needs pulseaudio and pactl");
            QString error;
            if (!pulse.start(&error, PrivatePulseAudio::Microphone::silence))
                QSKIP(qPrintable(QStringLiteral("no private sound server: ") + error));
        }
        AppHome home;
        QProcessEnvironment env = home.environment(m_busAddress);
        if (rendererStopped) {
            env.insert(QStringLiteral("PULSE_SERVER"), qEnvironmentVariable("PULSE_SERVER"));
        } else {
            const QDir source(QStringLiteral(FG_SOURCE_RESOURCES));
            const QString resources = home.file(QStringLiteral("resources"));
            QVERIFY(QDir().mkpath(resources));
            for (const QString &entry : source.entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
                if (entry != QLatin1String("call-host.html"))
                    QVERIFY(QFile::link(source.filePath(entry), resources + QLatin1Char('/') + entry));
            QFile page(source.filePath(QStringLiteral("call-host.html")));
            QVERIFY(page.open(QIODevice::ReadOnly));
            QByteArray html = page.readAll();
            const QByteArray late = "(function () { var stop = window.stopRecording; window.stopRecording = function () {"
                                    " var end = Date.now() + 22000; while (Date.now() < end) {} stop(); }; })();\n";
            QVERIFY(html.contains("</script>"));
            html.insert(html.lastIndexOf("</script>"), late);
            QFile latePage(resources + QStringLiteral("/call-host.html"));
            QVERIFY(latePage.open(QIODevice::WriteOnly));
            latePage.write(html);
            latePage.close();
            env.insert(QStringLiteral("FG_RESOURCES_DIR"), resources);
            // The engine's own stand-in camera and microphone: the page records without a sound server.
            env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--use-fake-device-for-media-stream"));
        }
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        app.process().write("open zoderidez://call/stuck-call\nrecord\n");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("recording"), app.output().constData(), 90000);
        QTest::qWait(2000);
        StoppedProcesses stopped;
        if (rendererStopped) {
            QTRY_VERIFY2_WITH_TIMEOUT(soundServerRecordings() >= 1, app.output().constData(), 30000);
            for (const qint64 pid : rendererPids(app.process().processId()))
                stopped.stop(pid);
            QVERIFY(stopped.count() >= 1);
        } else {
            app.process().write("stop\n");
            QTRY_VERIFY2_WITH_TIMEOUT(app.says("stopped"), app.output().constData(), 10000);
        }
        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("pressing quit"), app.output().constData(), 10000);
        QElapsedTimer quitting;
        quitting.start();
        QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 60000);
        const qint64 took = quitting.elapsed();
        const QByteArray why = "ended " + QByteArray::number(took) + " ms after Quit:\n" + app.output();
        qInfo("ended %lld ms after Quit", took);
        QVERIFY2(took < 5000, why.constData());
        QVERIFY2(app.process().exitCode() == 0, why.constData());
        QVERIFY2(app.says("did not stop its camera and microphone"), why.constData());
        QVERIFY2(app.says("the call page stopped answering and was ended"), why.constData());
        const QString calls = home.file(QStringLiteral("home/Downloads/floop-grip/calls"));
        const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY2(folders.size() == 1, why.constData());
        // The film until the stop is kept, with the sound the page handed
        // over as it recorded, before it stopped answering.
        QFile film(calls + QLatin1Char('/') + folders.first() + QStringLiteral("/video.mp4"));
        QVERIFY2(film.open(QIODevice::ReadOnly), why.constData());
        QVERIFY2(film.readAll().contains("mp4a"), why.constData());
    }

    // Where a PipeWire daemon runs (GNOME runs one), the program's cameras,
    // microphones and players come from Qt's FFmpeg backend, not from the
    // GStreamer one, whose PipeWire devices fill the console with GLib
    // criticals.
    void mediaUseTheFFmpegBackendBesideAPipeWireDaemon()
    {
        if (PrivatePipeWire::executable().isEmpty())
            QSKIP("needs pipewire");
        AppHome home;
        PrivatePipeWire pipewire;
        QString error;
        if (!pipewire.start(home.file(QStringLiteral("runtime")), &error))
            QSKIP(qPrintable(QStringLiteral("no private PipeWire daemon: ") + error));
        QProcessEnvironment env = home.environment(m_busAddress);
        env.remove(QStringLiteral("QT_MEDIA_BACKEND"));
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        app.process().write("media\n");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("media backend: "), app.output().constData(), 30000);
        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running(), app.output().constData(), 30000);
        QVERIFY2(app.says("media backend: ffmpeg"), app.output().constData());
        QVERIFY2(!app.says("CRITICAL"), app.output().constData());
    }

    // The start-up settling of cut-off saves runs on a thread of its own while
    // the program holds the single-instance lock: Quit stops it rather than
    // waiting for it, and the next start settles the rest.
    void quitDoesNotWaitForTheStartUpSettling()
    {
        AppHome home;
        const QByteArray rooms = QFile::encodeName(home.file(QStringLiteral("home/Downloads/floop-grip/rooms")));
        QVERIFY(QDir().mkpath(QFile::decodeName(rooms)));
        // Whole room recordings left under their hidden names, each of which
        // takes a synced rename to settle: far more than a Quit may wait for.
        QByteArray wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0data\0\0\0\0",
                       44);
        struct timespec old[2];
        ::clock_gettime(CLOCK_REALTIME, &old[0]);
        old[0].tv_sec -= 3600;
        old[1] = old[0];
        constexpr int kLeftovers = 20000;
        for (int i = 0; i < kLeftovers; ++i) {
            const QByteArray path = rooms + "/.room_voice_2026-01-01_" + QByteArray::number(i / 3600).rightJustified(2, '0')
                                  + '-' + QByteArray::number(i / 60 % 60).rightJustified(2, '0') + '-'
                                  + QByteArray::number(i % 60).rightJustified(2, '0') + ".wav.Ab3dE9.part";
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, wav.constData(), size_t(wav.size())), ssize_t(wav.size()));
            QCOMPARE(::futimens(fd, old), 0);
            ::close(fd);
        }
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_DRIVER), {}, home.environment(m_busAddress)));
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("driver: "), app.output().constData(), 30000);
        app.process().write("quit\n");
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("pressing quit"), app.output().constData(), 10000);
        QElapsedTimer quitting;
        quitting.start();
        // Settling them all takes minutes; the bound tells waiting from not.
        QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 20000);
        qInfo("ended %lld ms after Quit", quitting.elapsed());
        QCOMPARE(app.process().exitCode(), 0);
    }

    void aBusyRunningCopyIsNeverReplaced()
    {
        AppHome home;
        const QProcessEnvironment env = home.environment(m_busAddress);
        Child first;
        QVERIFY(first.start(QStringLiteral(FG_APP_BINARY), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(canConnect(home.socketPath()), first.output().constData(), 30000);

        // The running copy stops answering for longer than any hand-over used to wait.
        first.signal(SIGSTOP);
        Child second;
        const QString link = QStringLiteral("zoderidez://open/nothing-here");
        QVERIFY(second.start(QStringLiteral(FG_APP_BINARY), {link}, env));
        // Long enough for the second start to load and reach the hand-over on
        // a busy machine, and far beyond any fixed wait for an answer.
        QTest::qWait(15000);
        // Meanwhile it waits: it launches no copy of its own.
        QVERIFY2(!second.says("App launched"), second.output().constData());
        first.signal(SIGCONT);

        // Once it answers, the link goes to it and the second start ends.
        QTRY_VERIFY2_WITH_TIMEOUT(!second.running(), second.output().constData(), 30000);
        QCOMPARE(second.process().exitCode(), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(first.says("[DeepLink] url=" + link.toUtf8()), first.output().constData(), 10000);
        QVERIFY(first.running());
        QVERIFY(canConnect(home.socketPath()));

        // A copy that has ended leaves its place (and its socket) to the next start.
        first.process().kill();
        QVERIFY(first.process().waitForFinished(10000));
        QVERIFY(QFile::exists(home.socketPath()));
        Child next;
        QVERIFY(next.start(QStringLiteral(FG_APP_BINARY), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(canConnect(home.socketPath()), next.output().constData(), 30000);
        QVERIFY(next.running());
    }

    // What is not on screen is not loaded at start: FFmpeg comes with the
    // first video or recording, the web engine with the first call page (from
    // the module beside the program), Qt's OpenGL widgets with its panel.
    void theWebEngineLoadsWithTheFirstPage()
    {
        AppHome home;
        const QProcessEnvironment env = home.environment(m_busAddress);
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_BINARY), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(canConnect(home.socketPath()), app.output().constData(), 30000);
        const qint64 pid = app.process().processId();
        QVERIFY2(!maps(pid, "libQt6WebEngineCore"), "the web engine is loaded at start");
        QVERIFY2(!maps(pid, "libavcodec"), "FFmpeg is loaded at start");
        QVERIFY2(!maps(pid, "libQt6OpenGLWidgets"), "Qt's OpenGL widgets are loaded at start");

        Child link;
        QVERIFY(link.start(QStringLiteral(FG_APP_BINARY), {QStringLiteral("zoderidez://call/abc")}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running() || hasRenderer(pid), app.output().constData(), 60000);
        QVERIFY2(app.running(), app.output().constData());
        QVERIFY(maps(pid, "libQt6WebEngineCore"));
        QVERIFY(maps(pid, "libQt6OpenGLWidgets"));
        QVERIFY2(!app.says("[WebViews]"), app.output().constData());
        QVERIFY2(!app.says("[DraggablePanel]"), app.output().constData());
    }

    // A copy of the program with no module beside it loads none from
    // elsewhere (the build tree it came from): its pages stay empty.
    void aCopyWithoutTheModuleLoadsNone()
    {
        AppHome home;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString copy = folder.filePath(QStringLiteral("Floop-Grip"));
        QVERIFY(QFile::copy(QStringLiteral(FG_APP_BINARY), copy));
        Child app;
        QVERIFY(app.start(copy, {QStringLiteral("zoderidez://call/abc")}, home.environment(m_busAddress)));
        const qint64 pid = app.process().processId();
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("[WebViews]") || !app.running() || maps(pid, "libfg_webviews"),
                                  app.output().constData(), 60000);
        QVERIFY2(app.running(), app.output().constData());
        QVERIFY(!maps(pid, "libfg_webviews"));
        QVERIFY2(app.says("[WebViews] libfg_webviews.so not found beside the program"), app.output().constData());
        QVERIFY(!maps(pid, "libQt6WebEngineCore"));
        // Nor the media module: the microphone monitor, once the first window
        // is up, finds no microphone, and neither Qt Multimedia nor the sound
        // server's client library ever loads.
        QTRY_VERIFY2_WITH_TIMEOUT(app.says("[Media]") || !app.running(), app.output().constData(), 60000);
        QVERIFY2(app.running(), app.output().constData());
        QVERIFY2(app.says("[Media] libfg_media.so not found beside the program"), app.output().constData());
        QVERIFY(!maps(pid, "libfg_media"));
        QVERIFY(!maps(pid, "libQt6Multimedia"));
        QVERIFY(!maps(pid, "libpulse"));
    }

    // The program's cameras, microphones and movies come from the media
    // module beside it (or in its build tree), which fits the program: it
    // loads after the first window without a word, and Qt Multimedia with it.
    void theMediaClassesLoadFromTheirModule()
    {
        AppHome home;
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_BINARY), {}, home.environment(m_busAddress)));
        const qint64 pid = app.process().processId();
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running() || app.says("[Media]") || maps(pid, "libQt6Multimedia"),
                                  app.output().constData(), 60000);
        QVERIFY2(app.running(), app.output().constData());
        QVERIFY2(!app.says("[Media]"), app.output().constData());
        QVERIFY(maps(pid, "libfg_media.so"));
    }

    // As root the running copy says once that the web engine goes without its
    // sandbox; a second start that only hands over says nothing of it.
    void asRootTheSandboxLineComesOncePerRunningCopy()
    {
        if (::geteuid() != 0)
            QSKIP("only as root");
        AppHome home;
        const QProcessEnvironment env = home.environment(m_busAddress);
        Child first;
        QVERIFY(first.start(QStringLiteral(FG_APP_BINARY), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(canConnect(home.socketPath()), first.output().constData(), 30000);
        Child second;
        QVERIFY(second.start(QStringLiteral(FG_APP_BINARY), {}, env));
        QTRY_VERIFY2_WITH_TIMEOUT(!second.running(), second.output().constData(), 30000);
        QCOMPARE(second.process().exitCode(), 0);
        const QByteArray line = "running as root: the web engine runs without its sandbox";
        QVERIFY2(!second.says(line), second.output().constData());
        QCOMPARE(first.output().count(line), 1);
    }

    void asRootACallPageOpensWithoutTheSandbox()
    {
        if (::geteuid() != 0)
            QSKIP("only as root");
        AppHome home;
        Child app;
        QVERIFY(app.start(QStringLiteral(FG_APP_BINARY), {QStringLiteral("zoderidez://call/abc")},
                          home.environment(m_busAddress)));
        QTRY_VERIFY2_WITH_TIMEOUT(!app.running() || hasRenderer(app.process().processId()), app.output().constData(),
                                  60000);
        QVERIFY2(app.running(), app.output().constData());
        QCOMPARE(app.output().count("[App] running as root: the web engine runs without its sandbox"), 1);
        QVERIFY(!app.says("not supported"));
    }
};

QTEST_MAIN(TestAppProcess)
#include "tst_appprocess.moc"
