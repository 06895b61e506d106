/*
 * Runs mutter headless on a private session bus and starts test clients against it. start()
 * prepares folders and environment, launches mutter, in a mount namespace if need be, and reads
 * its output until both displays are reachable; what it learns there feeds clientEnvironment(), so
 * clients come after it has succeeded. startClient() and runClient() lay extra variables over that
 * environment and pass it to static versions that launch this same executable. CompositorPointer
 * works from inside such a client: it sends input over D-Bus and keeps count of the pointer's
 * position itself.
 */
#include "HeadlessCompositor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Serves both as the bus name and as the interface of the object that creates sessions.
const QString kRemoteDesktop = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kRemoteSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
constexpr int kLeftButton = 0x110; // the kernel's BTN_LEFT
constexpr int startBoundMs = 60000; // a loaded machine takes a while to bring up mutter and Xwayland

// Whether Xwayland can put its socket in /tmp/.X11-unix as mutter requires:
// there, writable by all, owned by the owner of /tmp or by us.
bool sharedX11FolderUsable()
{
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test below.
    struct stat folder {}, tmp {};
    if (::lstat("/tmp/.X11-unix", &folder) != 0 || ::lstat("/tmp", &tmp) != 0)
        return false;
    // Both the group and the other write bit must be set: 01777 & 0022 gives 0022 and passes, 0755
    // & 0022 gives 0 and fails.
    return S_ISDIR(folder.st_mode) && (folder.st_mode & 0022) == 0022
        && (folder.st_uid == tmp.st_uid || folder.st_uid == ::getuid());
}

// What the child does, between fork and exec, to run in a mount namespace of
// its own with a private /tmp: only system calls there, everything else is
// prepared beforehand.
struct PrivateTmp {
    // Set when not root: unsharing mounts takes a privilege that an ordinary user gets only inside
    // a new user namespace.
    bool userNamespace = false;
    QByteArray uidMap, gidMap;
    // Folders under /tmp the compositor needs (its own, the bus's), each with
    // the folders leading to it, outermost first.
    std::vector<std::vector<QByteArray>> keep;
    // Runs parallel to keep: fdPaths[i] names descriptor firstFd + i, which enter() opens on the
    // last folder of keep[i].
    std::vector<QByteArray> fdPaths;

    // The first kept folder sits at 900, the second at 901. dup2 replaces whatever is open there,
    // so these numbers must be free in the child.
    static constexpr int firstFd = 900;

    // Uses bare writes to stderr, as stdio or the heap may be locked by a thread that does not
    // exist after fork. _exit skips the exit handlers inherited from the test.
    [[noreturn]] static void fail(const char *what)
    {
        // Saved first, since the writes below may change errno.
        const int code = errno;
        char digits[16];
        int n = 0;
        // Collects the digits lowest first, and at least one even for 0: 13 is stored as '3', '1'
        // and written backwards below.
        for (int v = code; n == 0 || v > 0; v /= 10)
            digits[n++] = char('0' + v % 10);
        const char prefix[] = "[HeadlessCompositor] private /tmp: ";
        (void)!::write(2, prefix, sizeof prefix - 1);
        (void)!::write(2, what, __builtin_strlen(what));
        (void)!::write(2, " failed, errno ", 15);
        while (n > 0)
            (void)!::write(2, &digits[--n], 1);
        (void)!::write(2, "\n", 1);
        ::_exit(126);
    }

    // Opens without O_CREAT, as the targets are /proc files that must exist. The text goes in a
    // single write, which the id maps require.
    static void writeFile(const char *path, const QByteArray &text)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, text.constData(), size_t(text.size())) != text.size())
            fail(path);
        ::close(fd);
    }

    // The order matters: namespace first, then folders opened, then /tmp covered, then the folders
    // bound back. A failing step ends the child, so mutter never runs half set up.
    void enter() const
    {
        if (userNamespace) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                fail("unshare(user, mount)");
            // The kernel lets an unprivileged process write gid_map only after setgroups is
            // denied.
            writeFile("/proc/self/setgroups", "deny");
            writeFile("/proc/self/uid_map", uidMap);
            writeFile("/proc/self/gid_map", gidMap);
        } else if (::unshare(CLONE_NEWNS) != 0) {
            fail("unshare(mount)");
        }
        // Without this, a mount made below could spread to the namespace the test runs in and
        // cover /tmp there too.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("making / private");
        // Must come before the tmpfs: afterwards these paths lead into the new, empty /tmp. dup2
        // does not carry O_CLOEXEC over, so the copy is closed by hand once bound.
        for (size_t i = 0; i < keep.size(); ++i) {
            const int fd = ::open(keep[i].back().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::dup2(fd, firstFd + int(i)) < 0)
                fail("opening a kept folder");
            ::close(fd);
        }
        if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            fail("mounting /tmp");
        // The umask cuts the mode given to mkdir, so chmod sets it again in full.
        if (::mkdir("/tmp/.X11-unix", 01777) != 0 || ::chmod("/tmp/.X11-unix", 01777) != 0)
            fail("making /tmp/.X11-unix");
        for (size_t i = 0; i < keep.size(); ++i) {
            // Kept folders may share leading folders, so one that already exists is no failure.
            for (const QByteArray &folder : keep[i])
                if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
                    fail("making a kept folder");
            // The /proc/self/fd path still reaches the original folder that the tmpfs now hides.
            if (::mount(fdPaths[i].constData(), keep[i].back().constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                fail("binding a kept folder");
            ::close(firstFd + int(i));
        }
    }

    // Runs in the test before the fork, because it allocates. Links are resolved first, so a
    // folder reached through a link into /tmp is kept; a missing folder resolves to an empty path
    // and is skipped.
    void add(const QString &folder)
    {
        const QString path = QDir::cleanPath(QFileInfo(folder).canonicalFilePath());
        if (!path.startsWith(QLatin1String("/tmp/")))
            return; // not hidden by the private /tmp
        std::vector<QByteArray> chain;
        QString at;
        // mid(1) drops "tmp" itself: /tmp/a/b gives the chain /tmp/a, /tmp/a/b.
        for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts).mid(1)) {
            at += QLatin1Char('/') + part;
            chain.push_back(QFile::encodeName(QStringLiteral("/tmp") + at));
        }
        // Must precede the push to keep, whose size is still this folder's index.
        fdPaths.push_back("/proc/self/fd/" + QByteArray::number(firstFd + int(keep.size())));
        keep.push_back(std::move(chain));
    }
};
} // namespace

HeadlessCompositor::~HeadlessCompositor() { stop(); }

// error must not be null. A return before the wait loop leaves the bus as it is, for stop() or the
// destructor to end.
bool HeadlessCompositor::start(QString *error)
{
    const QString mutter = QStandardPaths::findExecutable(QStringLiteral("mutter"));
    if (mutter.isEmpty()) {
        *error = QStringLiteral("mutter is not installed");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty()) {
        *error = QStringLiteral("Xwayland is not installed");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    m_busAddress = m_bus.start(QStringLiteral("session"), error);
    if (m_busAddress.isEmpty())
        return false;

    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Otherwise mutter would inherit the displays of the desktop the test runs on.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WAYLAND_SOCKET"})
        env.remove(QLatin1String(name));
    const auto folder = [&](const char *name, const QString &path) {
        QDir().mkpath(path);
        env.insert(QLatin1String(name), path);
    };
    folder("HOME", m_dir.filePath(QStringLiteral("home")));
    folder("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")));
    folder("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    folder("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")));
    folder("TMPDIR", m_dir.filePath(QStringLiteral("tmp")));
    folder("XDG_RUNTIME_DIR", runtime);
    // The runtime folder has to be closed to everyone but its owner.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    // Settings stay in memory: no settings daemon is running.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    m_mutter.setProcessEnvironment(env);
    m_mutter.setProcessChannelMode(QProcess::MergedChannels);

    // Filled before the fork and shared with the modifier, which m_mutter keeps after this
    // function returns.
    auto privateTmp = std::make_shared<PrivateTmp>();
    const bool ownTmp = !sharedX11FolderUsable();
    if (ownTmp) {
        privateTmp->userNamespace = ::geteuid() != 0;
        // One line maps one id to itself, as "1000 1000 1" for user 1000, so files keep their
        // owner inside the namespace.
        privateTmp->uidMap = QByteArray::number(::getuid()) + ' ' + QByteArray::number(::getuid()) + " 1\n";
        privateTmp->gidMap = QByteArray::number(::getgid()) + ' ' + QByteArray::number(::getgid()) + " 1\n";
        privateTmp->add(m_dir.path());
        privateTmp->add(m_bus.directory());
    }
    // The death signal survives exec. Linux sends it when the thread that started the child ends,
    // so that thread should live as long as mutter is needed.
    m_mutter.setChildProcessModifier([privateTmp, ownTmp] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (ownTmp)
            privateTmp->enter();
    });
    m_mutter.start(mutter, {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                            QStringLiteral("--virtual-monitor"), QStringLiteral("1920x1080")});
    if (!m_mutter.waitForStarted(10000)) {
        *error = QStringLiteral("mutter did not start: ") + m_mutter.errorString();
        return false;
    }

    static const QRegularExpression waylandLine(QStringLiteral("Using Wayland display name '([^']+)'"));
    static const QRegularExpression x11Line(QStringLiteral("Using public X11 display (:[0-9]+)"));
    const QDeadlineTimer deadline(startBoundMs);
    for (;;) {
        // Adds new output to m_output, and the patterns search the whole of it, so the two lines
        // may arrive in separate reads.
        log();
        const QRegularExpressionMatch wayland = waylandLine.match(m_output);
        const QRegularExpressionMatch x11 = x11Line.match(m_output);
        if (wayland.hasMatch() && x11.hasMatch()) {
            // The printed names alone are not enough: the socket and the authority file must exist
            // too. The latter begins with a dot, hence QDir::Hidden.
            const QString socket = QDir(runtime).filePath(wayland.captured(1));
            const QStringList auth =
                QDir(runtime).entryList({QStringLiteral(".mutter-Xwaylandauth.*")}, QDir::Files | QDir::Hidden);
            if (QFileInfo::exists(socket) && !auth.isEmpty()) {
                m_waylandDisplay = socket;
                m_x11Display = x11.captured(1);
                m_xauthority = QDir(runtime).filePath(auth.first());
                return true;
            }
        }
        // Tested after the search, so each round looks at the output before giving up.
        if (m_mutter.state() == QProcess::NotRunning || deadline.hasExpired())
            break;
        QTest::qWait(50);
    }
    *error = QStringLiteral("mutter did not come up (%1): %2")
                 .arg(m_mutter.state() == QProcess::NotRunning ? QStringLiteral("it ended") : QStringLiteral("timed out"),
                      m_output.right(2000));
    stop();
    return false;
}

// Reading empties the process's buffer, so the text is gathered in m_output; output read elsewhere
// would be missing from start()'s search.
QString HeadlessCompositor::log()
{
    m_output += QString::fromLocal8Bit(m_mutter.readAll());
    return m_output;
}

// Mutter goes before the bus it is connected to. It gets 5 s to end by itself, then is killed.
// With mutter not running only the bus is stopped.
void HeadlessCompositor::stop()
{
    if (m_mutter.state() != QProcess::NotRunning) {
        m_mutter.terminate();
        if (!m_mutter.waitForFinished(5000))
            m_mutter.kill();
        m_mutter.waitForFinished(3000);
    }
    m_bus.stop();
}

// Builds on the test's own environment, not mutter's, so HOME and the like stay the test's. Any
// platform other than "wayland" gets the X display.
QProcessEnvironment HeadlessCompositor::clientEnvironment(const QString &platform) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WAYLAND_SOCKET"})
        env.remove(QLatin1String(name));
    if (platform == QLatin1String("wayland")) {
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    } else {
        env.insert(QStringLiteral("DISPLAY"), m_x11Display);
        env.insert(QStringLiteral("XAUTHORITY"), m_xauthority);
    }
    return env;
}

void HeadlessCompositor::startClient(QProcess &client, const QString &platform, const QStringList &arguments,
                                     const QProcessEnvironment &extra) const
{
    QProcessEnvironment env = clientEnvironment(platform);
    // Inserted last, so extra wins over the variables set for the platform.
    env.insert(extra);
    startClientIn(client, env, arguments);
}

// Returns without waiting; the caller owns client and must keep it alive. Needs a QCoreApplication
// for the executable's path.
void HeadlessCompositor::startClientIn(QProcess &client, const QProcessEnvironment &env, const QStringList &arguments)
{
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client.start(QCoreApplication::applicationFilePath(), arguments);
}

HeadlessCompositor::ClientResult HeadlessCompositor::runClient(const QString &platform, const QStringList &arguments,
                                                               const QProcessEnvironment &extra, int timeoutMs) const
{
    QProcessEnvironment env = clientEnvironment(platform);
    env.insert(extra);
    return runClientIn(env, arguments, timeoutMs);
}

HeadlessCompositor::ClientResult HeadlessCompositor::runClientIn(const QProcessEnvironment &env,
                                                                 const QStringList &arguments, int timeoutMs)
{
    QProcess client;
    startClientIn(client, env, arguments);
    ClientResult result;
    if (!client.waitForStarted(10000)) {
        result.output = QStringLiteral("the client did not start: ") + client.errorString();
        return result;
    }
    // The event loop runs meanwhile, so a compositor's output is read.
    const bool ended = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, timeoutMs);
    // A client killed here cannot pass, whatever its exit status, since passed also requires
    // ended.
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    result.output = QString::fromLocal8Bit(client.readAll());
    result.passed = ended && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    // Takes the rest of the first SKIP line. Qt Test exits with 0 after a skip, so passed and
    // skipped can both be set.
    static const QRegularExpression skipped(QStringLiteral("SKIP\\s*:\\s*([^\\n]*)"));
    if (const QRegularExpressionMatch skip = skipped.match(result.output); skip.hasMatch())
        result.skipped = skip.captured(1);
    return result;
}

CompositorPointer::~CompositorPointer()
{
    if (!m_session.isEmpty())
        call("Stop", {});
}

// Needs m_session, the object path from CreateSession. Blocks for up to 10 s; a failure goes to
// *error, or to a warning when error is null.
bool CompositorPointer::call(const char *method, const QList<QVariant> &args, QString *error)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kRemoteDesktop, m_session, kRemoteSession,
                                                          QString::fromLatin1(method));
    message.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QString::fromLatin1(method), reply.errorMessage());
        else
            qWarning("[CompositorPointer] %s: %s", method, qPrintable(reply.errorMessage()));
        return false;
    }
    return true;
}

bool CompositorPointer::start(QString *error)
{
    // The session belongs to this connection: the compositor ends it when
    // the connection goes.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(kRemoteDesktop, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), kRemoteDesktop,
                                       QStringLiteral("CreateSession")),
        QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        *error = QStringLiteral("no remote-desktop session: ") + reply.errorMessage();
        return false;
    }
    m_session = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    // Clearing the path keeps the destructor from sending Stop to a session that never started.
    if (!call("Start", {}, error)) {
        m_session.clear();
        return false;
    }
    // Far past any monitor's corner: the compositor stops the pointer there.
    if (!call("NotifyPointerMotionRelative", {-10000.0, -10000.0}, error))
        return false;
    // The pointer is now in the corner, so counting can begin from a known point.
    m_at = QPoint(0, 0);
    return true;
}

// m_at advances only when the call succeeds and is not clamped, so a move past the monitor's edge
// would leave it out of step with the pointer.
void CompositorPointer::moveBy(const QPoint &delta)
{
    if (call("NotifyPointerMotionRelative", {double(delta.x()), double(delta.y())}))
        m_at += delta;
}

// From (100, 50) to (300, 40) this sends (200, -10).
void CompositorPointer::moveTo(const QPoint &point)
{
    moveBy(point - m_at);
}

// The button stays down until release(), so moves in between are a drag.
void CompositorPointer::press()
{
    call("NotifyPointerButton", {kLeftButton, true});
}

void CompositorPointer::release()
{
    call("NotifyPointerButton", {kLeftButton, false});
}

// The cast decides the D-Bus type: a uint is sent as an unsigned integer, a plain int as a signed
// one.
void CompositorPointer::tapKey(int code)
{
    call("NotifyKeyboardKeycode", {uint(code), true});
    call("NotifyKeyboardKeycode", {uint(code), false});
}
