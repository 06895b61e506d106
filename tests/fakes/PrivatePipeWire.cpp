/*
 * Runs a PipeWire daemon in a given runtime folder, either bare or with a microphone fed through a
 * FIFO, a PulseAudio server and a linker. startWithMicrophone() makes the FIFO and the
 * configurations, starts the feeder, the daemon and its PulseAudio client in that order, then
 * starts the test executable again as the linker. That second process enters linkIfAsked(), polls
 * the daemon's object list and connects recording streams to the microphone. The processes share
 * nothing but the runtime folder, whose path goes to them through XDG_RUNTIME_DIR or the command
 * line.
 */
#include "PrivatePipeWire.h"

#include "HelperProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <cstring>
#include <sys/stat.h>

namespace {
// Marks a second start of the test executable as the linker: startWithMicrophone() passes it and
// linkIfAsked() compares argv[1] with it, so both sides must use this one constant.
constexpr char linkerSwitch[] = "--link-private-pipewire-microphone";
} // namespace

PrivatePipeWire::~PrivatePipeWire() { stop(); }

QString PrivatePipeWire::executable() { return QStandardPaths::findExecutable(QStringLiteral("pipewire")); }

// Serves both the daemon and the PulseAudio server, which is the same program with another
// configuration. Success means that the socket file exists while the process still runs; an empty
// config leaves pipewire to its default configuration. On false the process may still be running,
// so ending it is left to stop().
bool PrivatePipeWire::startDaemon(QProcess &process, const QString &runtimeFolder, const QString &config,
                                  const QString &socket, QString *error)
{
    const QString pipewire = executable();
    if (pipewire.isEmpty()) {
        *error = QStringLiteral("pipewire is not installed");
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    // PipeWire prefers PIPEWIRE_RUNTIME_DIR to XDG_RUNTIME_DIR, and PIPEWIRE_REMOTE names the
    // daemon to connect to. Inherited from a desktop session, either could lead the process away
    // from the test's folder.
    env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
    env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    process.setProcessEnvironment(env);
    // Merged, so that readAll() below returns what the process wrote to its error output too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    HelperProcess::dieWithTest(process);
    process.start(pipewire, config.isEmpty() ? QStringList() : QStringList{QStringLiteral("-c"), config});
    if (!process.waitForStarted(5000)) {
        *error = process.errorString();
        return false;
    }
    // qWaitFor() keeps the event loop turning, which lets the process state change during the
    // wait; an early exit ends it before the 10 s are up.
    const bool settled = QTest::qWaitFor(
        [&] { return QFileInfo::exists(socket) || process.state() == QProcess::NotRunning; }, 10000);
    // Checked before settled, because an exit also counts as settled and a socket file may outlast
    // its process. The output then gives the reason.
    if (process.state() != QProcess::Running) {
        *error = QString::fromLocal8Bit(process.readAll());
        return false;
    }
    if (!settled) {
        *error = QStringLiteral("the daemon did not open its socket");
        return false;
    }
    return true;
}

bool PrivatePipeWire::start(const QString &runtimeFolder, QString *error)
{
    // pipewire-0 is the socket name that PipeWire's daemon and clients use by default.
    return startDaemon(m_daemon, runtimeFolder, QString(), QDir(runtimeFolder).filePath(QStringLiteral("pipewire-0")),
                       error);
}

namespace {
// What a session manager sets on an audio node before it links it: one port
// of plain samples (the node's own converter mixes it to its channels).
QString monoPorts(const char *direction)
{
    // %1 is the port direction: "Input" gives a recording stream one mono input port, "Output"
    // gives the microphone one mono output port.
    return QStringLiteral("{ \"direction\": \"%1\", \"mode\": \"dsp\", \"monitor\": false, \"control\": false, "
                          "\"format\": { \"mediaType\": \"audio\", \"mediaSubtype\": \"raw\", \"format\": \"F32P\", "
                          "\"rate\": 48000, \"channels\": 1, \"position\": [ \"MONO\" ] } }")
        .arg(QLatin1String(direction));
}

// Runs a command line tool to its end, blocking for up to 5 s. True needs a normal exit with code
// 0; *out is filled whenever the tool finished in time, even if it failed.
bool runTool(const QString &runtimeFolder, const QString &tool, const QStringList &arguments, QByteArray *out = nullptr)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    process.setProcessEnvironment(env);
    process.start(tool, arguments);
    // Also false when the tool could not be started, so a missing tool and a hanging one look the
    // same to the caller.
    if (!process.waitForFinished(5000)) {
        HelperProcess::end(process);
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

bool PrivatePipeWire::startWithMicrophone(const QString &runtimeFolder, QString *error)
{
    const QDir runtime(runtimeFolder);
    const QString fifo = runtime.filePath(QStringLiteral("microphone"));
    const QString pulseSocket = runtime.filePath(QStringLiteral("pulse/native"));
    // mkfifo() fails on a name that exists, so the folder must not hold a "microphone" yet. The
    // pulse folder has to be there before the PulseAudio server opens its socket in it.
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0 || !runtime.mkpath(QStringLiteral("pulse"))) {
        *error = QStringLiteral("cannot make the microphone's FIFO in ") + runtimeFolder;
        return false;
    }
    // Compares the count with the UTF-8 bytes, not the characters of the text, so a path with
    // other letters than ASCII does not look like a short write.
    const auto write = [&](const QString &name, const QString &text) {
        QFile file(runtime.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
    };
    // The graph runs on a driver of the system clock, the clock the beeps
    // are written by; the microphone reads the FIFO at the graph's pace from
    // the start, linked or not, as a device is read. Its data thread runs at
    // a real-time priority where it may (as root), as a desktop's does.
    const QString daemon = QStringLiteral(R"(
context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false default.clock.rate = 48000 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-access }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-pipe-tunnel args = { tunnel.mode = source pipe.filename = "%1"
      audio.format = S16LE audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ]
      stream.props = { node.name = microphone node.always-process = true } } }
]
context.objects = [
  { factory = metadata args = { metadata.name = default } }
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
]
)")
                               .arg(fifo);
    // The PulseAudio server is a client of the daemon, in a process of its own.
    const QString pulse = QStringLiteral(R"(
context.properties = { support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:%1" ] } }
]
)")
                              .arg(pulseSocket);
    if (!write(QStringLiteral("daemon.conf"), daemon) || !write(QStringLiteral("pulse.conf"), pulse)) {
        *error = QStringLiteral("cannot write the daemon's configuration in ") + runtimeFolder;
        return false;
    }
    // In the graph's own turns of 10 ms, which read what has come by then.
    m_feeder.setPieceMs(10);
    // The FIFO exists by now, so the feeder can start ahead of the daemon that reads it.
    m_feeder.start(fifo);
    // The order matters: the PulseAudio server connects to the daemon, and startDaemon() returns
    // true for the first once its socket is there. If either fails, stop() takes down what has
    // started, the feeder included.
    if (!startDaemon(m_daemon, runtimeFolder, runtime.filePath(QStringLiteral("daemon.conf")),
                     runtime.filePath(QStringLiteral("pipewire-0")), error)
        || !startDaemon(m_pulse, runtimeFolder, runtime.filePath(QStringLiteral("pulse.conf")), pulseSocket, error)) {
        stop();
        return false;
    }
    // The linker's error output goes straight to the test's own, where it can be read while the
    // linker runs on.
    m_linker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    HelperProcess::dieWithTest(m_linker);
    m_linker.start(QCoreApplication::applicationFilePath(), {QLatin1String(linkerSwitch), runtimeFolder});
    if (!m_linker.waitForStarted(5000)) {
        *error = QStringLiteral("the linker did not start: ") + m_linker.errorString();
        stop();
        return false;
    }
    // Set last, so a failed start leaves the variable as it was. It holds for this process and the
    // children it starts from here on.
    qputenv("PULSE_SERVER", ("unix:" + pulseSocket).toUtf8());
    return true;
}

// Makes an application object of its own when the switch is there, so main() has to call it before
// creating one. The loop below has no way out; the process runs until it is ended from outside.
void PrivatePipeWire::linkIfAsked(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], linkerSwitch) != 0)
        return;
    QCoreApplication app(argc, argv);
    const QString runtimeFolder = QFile::decodeName(argv[2]);
    const QString dump = QStandardPaths::findExecutable(QStringLiteral("pw-dump"));
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("pw-cli"));
    const QString link = QStandardPaths::findExecutable(QStringLiteral("pw-link"));
    // By serial: the daemon gives a gone object's id to the next one.
    QSet<qint64> configured;
    // Holds the serials of input ports with a finished link, so later rounds leave them alone.
    QSet<qint64> linked;
    // Stays -1 until the microphone's output port has been seen; no link is tried before that.
    int microphonePort = -1;
    // Ends with the test (dieWithTest).
    for (;;) {
        // The pause stands at the top so that a round cut short by a failed dump waits as well and
        // does not spin.
        QThread::msleep(50);
        QByteArray json;
        if (!runTool(runtimeFolder, dump, {}, &json))
            continue;
        const QJsonArray objects = QJsonDocument::fromJson(json).array();
        const auto serialOf = [](const QJsonObject &props) {
            return props.value(QStringLiteral("object.serial")).toVariant().toLongLong();
        };
        // A port names its node by id, while configured holds serials, so this maps one to the
        // other for the current dump. It is filled in a pass of its own, as a port may come before
        // its node in the list.
        QHash<int, qint64> nodeSerials;
        for (const QJsonValue &value : objects) {
            const QJsonObject object = value.toObject();
            const QJsonObject props = object.value(QStringLiteral("info")).toObject().value(QStringLiteral("props")).toObject();
            if (object.value(QStringLiteral("type")).toString().endsWith(QLatin1String(":Node")))
                nodeSerials.insert(object.value(QStringLiteral("id")).toInt(-1), serialOf(props));
        }
        for (const QJsonValue &value : objects) {
            const QJsonObject object = value.toObject();
            const int id = object.value(QStringLiteral("id")).toInt(-1);
            const QJsonObject info = object.value(QStringLiteral("info")).toObject();
            const QJsonObject props = info.value(QStringLiteral("props")).toObject();
            const QString type = object.value(QStringLiteral("type")).toString();
            // A node enters configured once pw-cli has succeeded, so a failed attempt is repeated
            // in the next round, while a configured node is not touched again.
            if (type.endsWith(QLatin1String(":Node")) && !configured.contains(serialOf(props))) {
                const QString kind = props.value(QStringLiteral("media.class")).toString();
                // The microphone is known by the node.name given in daemon.conf; the other nodes
                // of interest are recording streams, known by their media class.
                const bool microphone =
                    props.value(QStringLiteral("node.name")).toString() == QLatin1String("microphone");
                if ((microphone || kind == QLatin1String("Stream/Input/Audio"))
                    && runTool(runtimeFolder, cli,
                               {QStringLiteral("s"), QString::number(id), QStringLiteral("PortConfig"),
                                monoPorts(microphone ? "Output" : "Input")}))
                    configured.insert(serialOf(props));
            } else if (type.endsWith(QLatin1String(":Port"))) {
                // A node that is not in this dump gives -1, which is no serial in configured, so
                // its ports are passed over.
                const qint64 node = nodeSerials.value(props.value(QStringLiteral("node.id")).toInt(-1), -1);
                const QString direction = info.value(QStringLiteral("direction")).toString();
                // The microphone's port id is taken anew from each dump that shows it. An input
                // port met before that id is known is left for a later round: if the stream's port
                // stands first in the list, the first pass notes the microphone and the next one
                // links them. A failed pw-link is retried the same way.
                if (direction == QLatin1String("output") && configured.contains(node)
                    && props.value(QStringLiteral("port.name")).toString().startsWith(QLatin1String("capture")))
                    microphonePort = id;
                else if (direction == QLatin1String("input") && configured.contains(node) && microphonePort >= 0
                         && !linked.contains(serialOf(props))
                         && runTool(runtimeFolder, link, {QString::number(microphonePort), QString::number(id)}))
                    linked.insert(serialOf(props));
            }
        }
    }
}

void PrivatePipeWire::stop()
{
    // Clients go before what they connect to: the linker, then the PulseAudio server, then the
    // daemon, and last the feeder that writes the FIFO. This also runs after a partial start and
    // from the destructor, so it meets processes that were not started.
    HelperProcess::end(m_linker);
    HelperProcess::end(m_pulse);
    HelperProcess::end(m_daemon);
    m_feeder.stop();
}
