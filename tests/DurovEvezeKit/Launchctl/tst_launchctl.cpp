/*
 * Tests the launchctl tool together with the property lists that NimboManager writes for it. The
 * first two tests stay in memory, parsing a list into a LaunchJob and checking its fields and
 * restart decisions. The others run the tool on real processes, each under a temporary home, and
 * follow them through process ids and through files that the jobs write. Jobs run in the
 * background, so their effects are polled for. A test that loads a job also unloads it at its end.
 */
#include "JobRegistry.h"
#include "LaunchJob.h"
#include "NimboManager.h"
#include "PropertyList.h"
#include "ProcessRunner.h"
#include "TestHome.h"

#include <QTest>
#include <csignal>
#include <sys/wait.h>

namespace {
const QString tool = QStringLiteral(LAUNCHCTL_TOOL);

ProcessResult launchctl(const QStringList &args) { return ProcessRunner::run(tool, args, 30000); }

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive pid
// matters because kill treats zero and negative numbers as process groups. A process that has
// ended but has not been reaped still counts as alive.
bool alive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// A file that is missing or cannot be opened reads as empty, so polling can begin before a job has
// created it.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Cuts the number out of the tool's listing: the searched text is 8 characters long, so from "PID"
// = 4321; the part before the semicolon is 4321. Returns 0 when the job is unknown or has no pid
// at the moment, which alive() reports as not running.
qint64 jobPid(const QString &label)
{
    const ProcessResult r = launchctl({QStringLiteral("list"), label});
    const QString out = QString::fromUtf8(r.output);
    const qsizetype at = out.indexOf(QStringLiteral("\"PID\" = "));
    if (!r.succeeded() || at < 0)
        return 0;
    return out.mid(at + 8).section(QLatin1Char(';'), 0, 0).toLongLong();
}

// Only the arguments are escaped; the label, the folder and the extra fragment go in as they are,
// so the fragment can add whole keys. The Program key names a bogus path, so a job built from this
// list runs properly only if ProgramArguments is what gets started.
QString plist(const QString &label, const QStringList &args, const QString &dir, const QString &extra)
{
    QString a;
    for (const QString &s : args)
        a += QStringLiteral("<string>") + s.toHtmlEscaped() + QStringLiteral("</string>");
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>Label</key><string>%1</string>"
                          "<key>ProgramArguments</key><array>%2</array>"
                          "<key>WorkingDirectory</key><string>%3</string>"
                          "<key>EnvironmentVariables</key><dict><key>JOB_MARK</key><string>marked</string></dict>"
                          "<key>StandardOutPath</key><string>%3/out.log</string>"
                          "<key>Program</key><string>/ignored</string>%4</dict></plist>\n")
        .arg(label, a, dir, extra);
}
} // namespace

class TestLaunchctl : public QObject {
    Q_OBJECT
private slots:
    void keepAliveDecides_data();
    void keepAliveDecides();
    void readsTheManagersPropertyLists();
    void loadSuperviseRestartUnload();
    void loadFailuresAndUnknownJobs();
    void managerRunsTheServerAgent();
};

void TestLaunchctl::keepAliveDecides_data()
{
    QTest::addColumn<QString>("keepAlive"); // plist fragment
    QTest::addColumn<QList<bool>>("restart"); // after exit 0, exit 1, SIGKILL
    QTest::newRow("absent") << "" << QList<bool>{false, false, false};
    QTest::newRow("false") << "<key>KeepAlive</key><false/>" << QList<bool>{false, false, false};
    QTest::newRow("true") << "<key>KeepAlive</key><true/>" << QList<bool>{true, true, true};
    // An exit with 1 restarts through SuccessfulExit being false and a kill through Crashed. With
    // Crashed alone, as in the next row, an exit with 1 is not a crash and the job stays down.
    QTest::newRow("server") << "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
                               "<key>Crashed</key><true/></dict>"
                            << QList<bool>{false, true, true};
    QTest::newRow("browser") << "<key>KeepAlive</key><dict><key>Crashed</key><true/></dict>"
                             << QList<bool>{false, false, true};
    QTest::newRow("restart on success") << "<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>"
                                        << QList<bool>{true, false, false};
    QTest::newRow("other conditions ignored") << "<key>KeepAlive</key><dict><key>NetworkState</key><true/></dict>"
                                              << QList<bool>{false, false, false};
}

void TestLaunchctl::keepAliveDecides()
{
    QFETCH(QString, keepAlive);
    QFETCH(QList<bool>, restart);
    const auto p = PropertyList::parse(plist(QStringLiteral("a.b"), {QStringLiteral("/bin/true")}, QStringLiteral("/"),
                                             keepAlive).toUtf8());
    QVERIFY(p);
    const auto job = LaunchJob::fromPropertyList(*p);
    QVERIFY(job);
    // These are raw wait statuses, not exit codes: the exit code sits in the second byte, so exit
    // 1 is 256, while death by a signal is the bare signal number. The next line confirms that the
    // platform's macros read them this way.
    const int exit0 = 0, exit1 = 1 << 8, killed = SIGKILL;
    QVERIFY(WIFEXITED(exit1) && WEXITSTATUS(exit1) == 1 && WIFSIGNALED(killed));
    QCOMPARE(QList<bool>({job->shouldRestart(exit0), job->shouldRestart(exit1), job->shouldRestart(killed)}), restart);
}

void TestLaunchctl::readsTheManagersPropertyLists()
{
    // The space and the ampersand check that the manager escapes paths when writing the XML and
    // that parsing brings them back unchanged.
    const QString home = QStringLiteral("/home/u & co");
    const auto server = PropertyList::parse(
        NimboManager::serverPlistContent(QStringLiteral("/usr/bin/node"), home + QStringLiteral("/srv"), home).toUtf8());
    QVERIFY(server);
    const auto s = LaunchJob::fromPropertyList(*server);
    QVERIFY(s);
    QCOMPARE(s->label, QStringLiteral("com.duroveveze.server"));
    QCOMPARE(s->programArguments, QStringList({"/usr/bin/node", home + "/srv/src/core/server.mjs"}));
    QCOMPARE(s->workingDirectory, home + "/srv");
    QCOMPARE(s->environmentVariables.value("HOME"), home);
    QVERIFY(s->runAtLoad);
    QCOMPARE(s->successfulExit, std::optional<bool>(false));
    QCOMPARE(s->crashed, std::optional<bool>(true));
    QCOMPARE(s->throttleInterval, 10);
    QCOMPARE(s->standardErrorPath, QStringLiteral("/tmp/duroveveze-logs/launchd.err.log"));

    const auto chrome = PropertyList::parse(NimboManager::chromePlistContent(home).toUtf8());
    QVERIFY(chrome);
    const auto c = LaunchJob::fromPropertyList(*chrome);
    QVERIFY(c);
    QCOMPARE(c->programArguments.size(), 7);
    QCOMPARE(c->programArguments.first(), home + "/.duroveveze/chromium/chrome-linux/chrome");
    // The key is absent from the browser's list, which must read as unset and not as false; false
    // would restart the browser after an exit with an error.
    QVERIFY(!c->successfulExit);
    QCOMPARE(c->throttleInterval, 15);
}

void TestLaunchctl::loadSuperviseRestartUnload()
{
    TestHome home;
    const QString dir = home.path() + "/job";
    // The script prints the marker and its folder, logs its start time in milliseconds, and then
    // waits on a background child. That child shows later whether the whole process group is
    // stopped or just the shell.
    const QString script = FakeExecutable::write(dir, "job.sh",
                                                 "echo \"$JOB_MARK $(pwd)\"\n"
                                                 "date +%s%3N >> starts\n"
                                                 "sleep 300 &\n"
                                                 "echo $! > child.pid\n"
                                                 "wait\n");
    const QString label = QStringLiteral("test.floop.sleeper");
    const QString file = dir + "/" + label + ".plist";
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(plist(label, {QStringLiteral("/bin/sh"), script}, dir,
                      QStringLiteral("<key>RunAtLoad</key><true/><key>ThrottleInterval</key><integer>1</integer>"
                                     "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
                                     "<key>Crashed</key><true/></dict>"))
                    .toUtf8());
    }
    QCOMPARE(launchctl({"list", label}).exitCode, 113);

    // The loader returns even when its caller reads its output to the end.
    const ProcessResult load = ProcessRunner::run(
        QStringLiteral("/bin/sh"), {"-c", "\"$0\" load -w \"$1\" | cat", tool, file}, 10000);
    QVERIFY2(load.succeeded(), load.output.constData());

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + "/child.pid"), 5000);
    const qint64 first = jobPid(label);
    QVERIFY(alive(first));
    const auto state = JobRegistry::read(label);
    QVERIFY(state);
    QVERIFY(alive(state->supervisor));
    QCOMPARE(state->job, first);
    QCOMPARE(QFileInfo(JobRegistry::pidPath(label)).absolutePath(), QFileInfo(JobRegistry::folder()).absoluteFilePath());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(dir + "/out.log").contains("marked " + dir.toUtf8()), 5000);

    // Loading a loaded job changes nothing.
    QVERIFY(launchctl({"load", "-w", file}).succeeded());
    QCOMPARE(jobPid(label), first);

    // A killed job comes back, but not within the throttle interval of its last start.
    const qint64 firstChild = readFile(dir + "/child.pid").trimmed().toLongLong();
    ::kill(static_cast<pid_t>(first), SIGKILL);
    qint64 second = 0;
    QTRY_VERIFY_WITH_TIMEOUT((second = jobPid(label)) > 0 && second != first, 8000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(dir + "/starts").trimmed().split('\n').size(), 2, 5000);
    const QList<QByteArray> starts = readFile(dir + "/starts").trimmed().split('\n');
    // The throttle interval is 1 second. The script takes its time stamp shortly after the real
    // start, and that delay varies, so 800 ms is accepted.
    QVERIFY2(starts.at(1).toLongLong() - starts.at(0).toLongLong() >= 800, starts.join(' ').constData());
    QTRY_VERIFY_WITH_TIMEOUT(!alive(firstChild), 5000); // the old job's group went with it
    QVERIFY(launchctl({"list"}).output.contains(label.toUtf8()));

    // Unload stops the job, its children and the supervisor for good.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(dir + "/child.pid").trimmed().toLongLong() != firstChild, 5000);
    const qint64 secondChild = readFile(dir + "/child.pid").trimmed().toLongLong();
    QVERIFY(launchctl({"unload", file}).succeeded());
    QCOMPARE(launchctl({"list", label}).exitCode, 113);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(second) && !alive(secondChild) && !alive(state->supervisor), 5000);
    QVERIFY(!QFileInfo::exists(JobRegistry::pidPath(label)));
    // Longer than the throttle interval, so a restart that was still pending would have added a
    // third start by now.
    QTest::qWait(1500);
    QCOMPARE(readFile(dir + "/starts").trimmed().split('\n').size(), 2);
    QCOMPARE(launchctl({"unload", file}).exitCode, 113);
}

void TestLaunchctl::loadFailuresAndUnknownJobs()
{
    TestHome home;
    const QString dir = home.path();
    const ProcessResult missing = launchctl({"load", "-w", dir + "/none.plist"});
    // Separates a tool that ran and reported failure from one that could not be started at all.
    QVERIFY(missing.started && missing.exitCode != 0);

    const QString broken = dir + "/broken.plist";
    QFile f(broken);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The XML is well formed, but the label would lead out of the registry folder if it were used
    // in a file name. The load must be refused and leave no job behind under that label.
    f.write("<plist version=\"1.0\"><dict><key>Label</key><string>../escape</string>"
            "<key>ProgramArguments</key><array><string>/bin/true</string></array></dict></plist>");
    f.close();
    QVERIFY(launchctl({"load", broken}).exitCode != 0);
    QCOMPARE(launchctl({"list", "../escape"}).exitCode, 113);
    QCOMPARE(launchctl({"list", "no.such.job"}).exitCode, 113);
    QCOMPARE(launchctl({"bogus"}).exitCode, 64);
}

void TestLaunchctl::managerRunsTheServerAgent()
{
    TestHome home;
    NimboManager m;
    // The log folder has to be changed before the agents are installed, so that the server's
    // output ends up in the temporary home.
    auto loc = m.systemLocations();
    loc.sharedLogDir = home.path() + "/logs";
    m.setSystemLocations(loc);
    // Getting the path below nimboDir() back is taken to mean that no other Node.js was found, and
    // the server script could not run.
    if (m.resolveNodeBin() == NimboManager::nimboDir() + "/node/bin/node")
        QSKIP("no Node.js on this machine");
    const QString repo = NimboManager::serverDir();
    QDir().mkpath(repo + "/src/core");
    QFile f(repo + "/src/core/server.mjs");
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The printed line proves the working directory and HOME given to the job, and the timer keeps
    // the process running so that its pid can be checked.
    f.write("console.log('up in ' + process.cwd() + ' for ' + process.env.HOME);\n"
            "setInterval(() => {}, 1000);\n");
    f.close();
    m.installLaunchAgents(repo);

    const QString server = QString::fromLatin1(NimboManager::serverLabel);
    QVERIFY(!m.isJobLoaded(server));
    m.runLaunchctl("load", server);
    // Checked without polling: the job must count as loaded as soon as the call returns, and the
    // same holds for unloading below. Only the process itself may take longer to start or end.
    QVERIFY(m.isJobLoaded(server));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(loc.sharedLogDir + "/launchd.out.log")
                                 .contains(("up in " + repo + " for " + QDir::homePath()).toUtf8()),
                             10000);
    const qint64 pid = jobPid(server);
    QVERIFY(alive(pid));
    m.runLaunchctl("unload", server);
    QVERIFY(!m.isJobLoaded(server));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
}

QTEST_GUILESS_MAIN(TestLaunchctl)
#include "tst_launchctl.moc"
