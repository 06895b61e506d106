/*
 * Checks that a link opened through the desktop's own openers lands in the program that is already
 * running. Each row makes a DesktopUser and gives one and the same environment to three steps: the
 * registering script, the program and the opener. The order matters: the opener can find the
 * handler once it is registered, and the link is opened only after the program's socket answers.
 * An opener's exit code of 0 is not enough; the link must also show up in the running program's
 * output.
 */
#include "FakeHttpServer.h"
#include "PrivateDBus.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// A user of the desktop of the test's own: HOME, XDG folders and runtime
// folder in the test's temporary folder, a private session bus, every server
// on loopback, no sound server.
class DesktopUser {
public:
    // Makes the folders before any process is given their paths; the runtime folder gets mode
    // 0700, as the XDG rules want it.
    DesktopUser()
    {
        for (const char *d : {"home", "config", "data", "cache", "runtime", "tmp"})
            QDir().mkpath(file(QString::fromLatin1(d)));
        QFile::setPermissions(file(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }

    // Copies the test's own environment, so that PATH and DISPLAY stay, and then replaces what
    // ties a process to the real user.
    QProcessEnvironment environment(const QString &busAddress, const QString &desktop) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), file(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), file(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), file(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), file(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), file(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), file(QStringLiteral("tmp")));
        // Which desktop xdg-open takes this for comes from these and the session bus.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER", "DBUS_SYSTEM_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        // An empty name leaves the variable unset, which is the unknown desktop of the first row;
        // "GNOME" makes xdg-open take its GNOME way.
        if (!desktop.isEmpty())
            env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        for (const char *name : {"FG_PLATFORM_API_URL", "FG_PLATFORM_WEB_URL", "FG_CHAT_SOCKET_URL",
                                 "FG_PROGRAM_WEB_URL", "FG_SIGNALLING_URL", "FG_AUTH_URL", "FG_AGENT_SERVER_URL"})
            env.insert(QString::fromLatin1(name), m_server.baseUrl());
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + file(QStringLiteral("no-sound-server")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }

private:
    // The folder is deleted with this object, so a DesktopUser has to outlive the programs started
    // with its environment. The test declares it before the Program for that reason.
    QTemporaryDir m_dir;
    FakeHttpServer m_server;
};

// The running program, its output (both channels) kept as it comes.
class Program {
public:
    // The output is connected before the start, so nothing said early is lost. It is gathered
    // while the event loop runs, as it does during the QTRY waits.
    Program()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before the program is loaded: the kernel kills the child if the test
        // itself dies, so a crashed test leaves no program behind.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    // Covers a check that failed midway: the program is killed and waited for while its output
    // buffer and the user's folders still exist.
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill(); // our own child, by its QProcess
            m_process.waitForFinished(5000);
        }
    }
    // True means that the process exists, not that it is ready for links; canConnect tells that.
    bool start(const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(FG_APP_BINARY), {});
        return m_process.waitForStarted(10000);
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

// One try of at most 200 ms, meant to be repeated until the program listens on its socket.
bool canConnect(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    return socket.waitForConnected(200);
}

// Runs a command to its end (at most 60 s): its exit code, or -1; `output` gets both channels.
int run(const QString &program, const QStringList &args, const QProcessEnvironment &env, QByteArray *output)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p.start(program, args);
    // Also false when the command could not be started, so that gives -1 as well. This wait blocks
    // the event loop: what the running program says meanwhile is picked up afterwards.
    if (!p.waitForFinished(60000)) {
        p.kill(); // our own child, by its QProcess
        p.waitForFinished(5000);
        *output = p.readAll();
        return -1;
    }
    *output = p.readAll();
    // An exit code means something after a normal exit alone; a command ended by a signal gives -1
    // and cannot pass for a success.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

class TestDesktopLinks : public QObject {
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

    // How a desktop opens a link: xdg-open on a desktop it does not know
    // (mimeapps.list, then the handler's desktop file), xdg-open on GNOME (which
    // hands it to gio) and gio itself (GNOME and GTK programs; the applications
    // folder's mimeinfo.cache).
    void aLinkFromTheDesktopReachesTheRunningProgram_data()
    {
        // Each row has its own id, so the line looked for belongs to that row's link. The ids mix
        // capitals, digits, "-" and "_", which have to arrive unchanged.
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("id");
        QTest::newRow("xdg-open, an unknown desktop") << "xdg-open" << QStringList() << QString() << "desk-1";
        QTest::newRow("xdg-open on GNOME") << "xdg-open" << QStringList() << "GNOME" << "desk_GNOME-2";
        QTest::newRow("gio open") << "gio" << QStringList{QStringLiteral("open")} << QString() << "Desk3";
    }
    void aLinkFromTheDesktopReachesTheRunningProgram()
    {
        QFETCH(QString, opener);
        QFETCH(QStringList, args);
        QFETCH(QString, desktop);
        QFETCH(QString, id);
        // A missing opener fails the row rather than skipping it, so the way it stands for cannot
        // go untested unnoticed.
        const QString openerPath = QStandardPaths::findExecutable(opener);
        QVERIFY2(!openerPath.isEmpty(),
                 qPrintable(opener + QStringLiteral(" is not installed (scripts/setup-deps.sh installs it)")));
        DesktopUser user;
        const QProcessEnvironment env = user.environment(m_busAddress, desktop);

        QByteArray said;
        const int registered =
            run(QStringLiteral("bash"), {QStringLiteral(FG_REGISTER_LINKS), QStringLiteral(FG_APP_BINARY)}, env, &said);
        QVERIFY2(registered == 0, said.constData());

        // Started without a link, so a link in its output can only have come from outside.
        Program app;
        QVERIFY(app.start(env));
        QTRY_VERIFY2_WITH_TIMEOUT(canConnect(user.file(QStringLiteral("runtime/floop-grip/app.sock"))),
                                  app.output().constData(), 30000);

        const QString link = QStringLiteral("zoderidez://call/") + id;
        const int opened = run(openerPath, args << link, env, &said);
        QVERIFY2(opened == 0, said.constData());
        const QByteArray reached = "[DeepLink] url=" + link.toUtf8();
        // The wait ends early if the program stops, so the check after it is needed to tell a link
        // that arrived from a program that ended.
        QTRY_VERIFY2_WITH_TIMEOUT(app.output().contains(reached) || !app.running(),
                                  qPrintable(QString::fromUtf8(said + "\n--- the program:\n" + app.output())), 30000);
        QVERIFY2(app.output().contains(reached), qPrintable(QString::fromUtf8(said + "\n--- the program:\n" + app.output())));
    }
};

QTEST_MAIN(TestDesktopLinks)
#include "tst_desktoplinks.moc"
