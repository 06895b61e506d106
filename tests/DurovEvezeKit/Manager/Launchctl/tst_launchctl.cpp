#include "JobRegistry.h"
#include "LaunchJob.h"
#include "NimboManager.h"
#include "PropertyList.h"
#include "ProcessRunner.h"
#include "TestHome.h"

#include <QProcess>
#include <QTest>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const QString tool = QStringLiteral(LAUNCHCTL_TOOL);

ProcessResult launchctl(const QStringList &args) { return ProcessRunner::run(tool, args, 30000); }

// Running and not a zombie waiting to be reaped.
bool alive(qint64 pid)
{
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

qint64 jobPid(const QString &label)
{
    const ProcessResult r = launchctl({QStringLiteral("list"), label});
    const QString out = QString::fromUtf8(r.output);
    const qsizetype at = out.indexOf(QStringLiteral("\"PID\" = "));
    if (!r.succeeded() || at < 0)
        return 0;
    return out.mid(at + 8).section(QLatin1Char(';'), 0, 0).toLongLong();
}

// A process in a process group of its own that no launchctl call may ever signal.
class Decoy {
public:
    Decoy()
    {
        m_process.setProgram(QStringLiteral("/bin/sleep"));
        m_process.setArguments({QStringLiteral("300")});
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start();
        m_process.waitForStarted();
    }
    ~Decoy()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    qint64 pid() const { return m_process.processId(); }
    bool alive() { return m_process.state() == QProcess::Running && !m_process.waitForFinished(0); }

private:
    QProcess m_process;
};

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
    void deepPropertyListsAreRefused_data();
    void deepPropertyListsAreRefused();
    void managerRunsTheServerAgent();
    void stateFileCannotBeForged_data();
    void stateFileCannotBeForged();
    void forgedPathsAndRecordsSignalNothing();
    void killedSupervisorLeavesNoJobAndNoSecondCopy();
    void leftoversAreGoneWhenTheStopAnswers();
};

void TestLaunchctl::keepAliveDecides_data()
{
    QTest::addColumn<QString>("keepAlive"); // plist fragment
    QTest::addColumn<QList<bool>>("restart"); // after exit 0, exit 1, SIGKILL
    QTest::newRow("absent") << "" << QList<bool>{false, false, false};
    QTest::newRow("false") << "<key>KeepAlive</key><false/>" << QList<bool>{false, false, false};
    QTest::newRow("true") << "<key>KeepAlive</key><true/>" << QList<bool>{true, true, true};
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
    const int exit0 = 0, exit1 = 1 << 8, killed = SIGKILL;
    QVERIFY(WIFEXITED(exit1) && WEXITSTATUS(exit1) == 1 && WIFSIGNALED(killed));
    QCOMPARE(QList<bool>({job->shouldRestart(exit0), job->shouldRestart(exit1), job->shouldRestart(killed)}), restart);
}

void TestLaunchctl::readsTheManagersPropertyLists()
{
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
    QVERIFY(!c->successfulExit);
    QCOMPARE(c->throttleInterval, 15);
}

void TestLaunchctl::loadSuperviseRestartUnload()
{
    TestHome home;
    const QString dir = home.path() + "/job";
    const QString script = FakeExecutable::write(dir, "job.sh",
                                                 "echo \"$JOB_MARK $(pwd)\"\n"
                                                 "date +%s%3N >> starts\n"
                                                 "sleep 300 &\n"
                                                 // Renamed into place: the test never reads a half-written file.
                                                 "echo $! > child.tmp && mv child.tmp child.pid\n"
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
    QTest::qWait(1500);
    QCOMPARE(readFile(dir + "/starts").trimmed().split('\n').size(), 2);
    QCOMPARE(launchctl({"unload", file}).exitCode, 113);
}

void TestLaunchctl::loadFailuresAndUnknownJobs()
{
    TestHome home;
    const QString dir = home.path();
    const ProcessResult missing = launchctl({"load", "-w", dir + "/none.plist"});
    QVERIFY(missing.started && missing.exitCode != 0);

    const QString broken = dir + "/broken.plist";
    QFile f(broken);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<plist version=\"1.0\"><dict><key>Label</key><string>../escape</string>"
            "<key>ProgramArguments</key><array><string>/bin/true</string></array></dict></plist>");
    f.close();
    QVERIFY(launchctl({"load", broken}).exitCode != 0);
    QCOMPARE(launchctl({"list", "../escape"}).exitCode, 113);
    QCOMPARE(launchctl({"list", "no.such.job"}).exitCode, 113);
    QCOMPARE(launchctl({"bogus"}).exitCode, 64);
}

void TestLaunchctl::deepPropertyListsAreRefused_data()
{
    // Containers in all, the job's own dict included.
    QTest::addColumn<int>("containers");
    QTest::addColumn<bool>("read");
    QTest::newRow("at the limit") << PropertyList::maxDepth << true;
    QTest::newRow("one past it") << PropertyList::maxDepth + 1 << false;
    QTest::newRow("50,000 deep") << 50000 << false;
}

// A list nested far too deep is refused with a message, in the reader and by
// the tool, instead of running the reader out of stack.
void TestLaunchctl::deepPropertyListsAreRefused()
{
    QFETCH(int, containers);
    QFETCH(bool, read);
    TestHome home;
    const QString label = QStringLiteral("deep.job");
    const QString nested = QStringLiteral("<key>Nested</key>") + QStringLiteral("<array>").repeated(containers - 2)
                         + QStringLiteral("<dict/>") + QStringLiteral("</array>").repeated(containers - 2);
    const QByteArray xml = plist(label, {QStringLiteral("/bin/true")}, home.path(), nested).toUtf8();
    QString error;
    const auto parsed = PropertyList::parse(xml, &error);
    QCOMPARE(bool(parsed), read);
    if (read)
        QVERIFY(LaunchJob::fromPropertyList(*parsed));
    else
        QCOMPARE(error, QStringLiteral("nested deeper than %1 levels").arg(PropertyList::maxDepth));

    if (read)
        return;
    const QString file = home.path() + QStringLiteral("/deep.plist");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(xml);
    f.close();
    const ProcessResult r = launchctl({QStringLiteral("load"), file});
    QVERIFY2(r.started && !r.crashed, r.output.constData());
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.output.contains("nested deeper than"), r.output.constData());
    QCOMPARE(launchctl({QStringLiteral("list"), label}).exitCode, 113);
}

void TestLaunchctl::managerRunsTheServerAgent()
{
    TestHome home;
    NimboManager m;
    auto loc = m.systemLocations();
    loc.sharedLogDir = home.path() + "/logs";
    m.setSystemLocations(loc);
    if (m.resolveNodeBin() == NimboManager::nimboDir() + "/node/bin/node")
        QSKIP("no Node.js on this machine");
    const QString repo = NimboManager::serverDir();
    QDir().mkpath(repo + "/src/core");
    QFile f(repo + "/src/core/server.mjs");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("console.log('up in ' + process.cwd() + ' for ' + process.env.HOME);\n"
            "setInterval(() => {}, 1000);\n");
    f.close();
    m.installLaunchAgents(repo);

    const QString server = QString::fromLatin1(NimboManager::serverLabel);
    QVERIFY(!m.isJobLoaded(server));
    m.runLaunchctl("load", server);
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

namespace {
// A job whose child outlives it in its process group and shrugs off SIGTERM.
QString writeStubbornJob(const QString &dir, const QString &label)
{
    const QString script = FakeExecutable::write(dir, "job.sh",
                                                 "trap '' TERM\n"
                                                 "sleep 300 &\n"
                                                 // Renamed into place: the test never reads a half-written file.
                                                 "echo $! > child.tmp && mv child.tmp child.pid\n"
                                                 "wait\n");
    const QString file = dir + "/" + label + ".plist";
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(plist(label, {QStringLiteral("/bin/sh"), script}, dir,
                      QStringLiteral("<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
                                     "<key>ThrottleInterval</key><integer>1</integer>"))
                    .toUtf8());
    return file;
}
} // namespace

void TestLaunchctl::stateFileCannotBeForged_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray good = "supervisor=10\nsupervisorStart=5\njob=11\njobStart=6\nlastExitStatus=0\nplist=%2Fa\n";
    QTest::newRow("well formed") << good;
    QTest::newRow("later line repeats a key") << good + "supervisor=1\n";
    QTest::newRow("raw line break in the path") << QByteArray(good).replace("%2Fa", "/a\nsupervisor=1");
    QTest::newRow("missing line") << QByteArray(good).replace("job=11\n", "");
    QTest::newRow("keys out of order") << QByteArray(good).replace("supervisor=10\nsupervisorStart=5",
                                                                   "supervisorStart=5\nsupervisor=10");
    QTest::newRow("not a number") << QByteArray(good).replace("job=11", "job=11x");
    QTest::newRow("no final line break") << good.chopped(1);
}

void TestLaunchctl::stateFileCannotBeForged()
{
    QFETCH(QByteArray, text);
    const auto state = JobRegistry::decode(text);
    QCOMPARE(state.has_value(), QByteArray(QTest::currentDataTag()) == "well formed");
    if (state) {
        QCOMPARE(state->supervisor, 10);
        QCOMPARE(state->plist, QStringLiteral("/a"));
    }
    // A path full of line breaks and keys comes back as the same path and nothing else.
    JobRegistry::State s;
    s.supervisor = 4242;
    s.supervisorStart = 77;
    s.job = 4243;
    s.jobStart = 78;
    s.lastExitStatus = 256;
    s.plist = QStringLiteral("/x\nsupervisor=1\njob=1\n%41=\r/é.plist");
    QCOMPARE(JobRegistry::decode(JobRegistry::encode(s)), std::optional<JobRegistry::State>(s));
    QCOMPARE(JobRegistry::encode(s).count('\n'), 6);
}

void TestLaunchctl::forgedPathsAndRecordsSignalNothing()
{
    TestHome home;
    Decoy decoy;
    QVERIFY(decoy.pid() > 1);
    const QString d = QString::number(decoy.pid());

    // A property list whose path carries forged record lines is refused outright.
    const QString label = QStringLiteral("test.floop.forged");
    const QString evilDir = home.path() + "/x\nsupervisor=" + d + "\njob=" + d + "\nplist=";
    QVERIFY(QDir().mkpath(evilDir));
    const QString evil = evilDir + "/" + label + ".plist";
    {
        QFile f(evil);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(plist(label, {QStringLiteral("/bin/sleep"), QStringLiteral("300")}, home.path(),
                      QStringLiteral("<key>RunAtLoad</key><true/>"))
                    .toUtf8());
    }
    const ProcessResult load = launchctl({"load", "-w", evil});
    QVERIFY(load.started && load.exitCode != 0);
    QVERIFY(load.output.contains("control characters"));
    QCOMPARE(launchctl({"list", label}).exitCode, 113);
    QVERIFY(launchctl({"unload", evil}).exitCode != 0);
    QVERIFY(decoy.alive());

    // A record naming other processes (a number reused, a file changed behind our
    // back) does not get them signalled: they are not what the supervisor started.
    const QString dir = home.path() + "/job";
    const QString file = writeStubbornJob(dir, QStringLiteral("test.floop.real"));
    QVERIFY(launchctl({"load", "-w", file}).succeeded());
    const auto real = JobRegistry::read(QStringLiteral("test.floop.real"));
    QVERIFY(real && real->job > 0 && real->jobStart > 0 && alive(real->supervisor));
    // The job's own child is what outlives a killed supervisor below: on a busy
    // machine the shell may not have started it yet.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + "/child.pid"), 20000);
    JobRegistry::State forged = *real;
    forged.supervisor = decoy.pid();
    forged.job = decoy.pid();
    QVERIFY(JobRegistry::write(QStringLiteral("test.floop.real"), forged));
    const ProcessResult refused = launchctl({"unload", file});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(decoy.alive());
    QVERIFY(alive(real->supervisor) && alive(real->job));

    // The same holds for leftovers of a supervisor that is gone.
    ::kill(static_cast<pid_t>(real->supervisor), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(launchctl({"list", "test.floop.real"}).exitCode, 113, 5000);
    QVERIFY(JobRegistry::write(QStringLiteral("test.floop.real"), forged));
    QCOMPARE(JobRegistry::stopLeftovers(forged, 100), 0);
    QVERIFY(decoy.alive());
    QVERIFY(JobRegistry::write(QStringLiteral("test.floop.real"), *real));
    QVERIFY(launchctl({"unload", file}).succeeded());
    QVERIFY(decoy.alive());
}

void TestLaunchctl::killedSupervisorLeavesNoJobAndNoSecondCopy()
{
    TestHome home;
    const QString dir = home.path() + "/job";
    const QString label = QStringLiteral("test.floop.orphan");
    const QString file = writeStubbornJob(dir, label);

    // The answer comes with the outcome: loaded and running when it says so.
    QVERIFY(launchctl({"load", "-w", file}).succeeded());
    const auto first = JobRegistry::read(label);
    QVERIFY(first && first->job > 0);
    QCOMPARE(jobPid(label), first->job);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + "/child.pid"), 5000);
    const qint64 firstChild = readFile(dir + "/child.pid").trimmed().toLongLong();
    QVERIFY(alive(firstChild));

    // The supervisor dies outright: its job goes with it, and what the job left
    // behind is ended by the next load, which answers only once it is done
    // (the leftover shrugs off SIGTERM, so that takes a while).
    ::kill(static_cast<pid_t>(first->supervisor), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(first->job), 5000);
    QCOMPARE(launchctl({"list", label}).exitCode, 113);
    QFile::remove(dir + "/child.pid");
    const ProcessResult reload = launchctl({"load", "-w", file});
    QVERIFY2(reload.succeeded(), reload.output.constData());
    QVERIFY(!alive(firstChild));
    const auto second = JobRegistry::read(label);
    QVERIFY(second && second->job > 0 && second->job != first->job);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(dir + "/child.pid"), 5000);
    const qint64 secondChild = readFile(dir + "/child.pid").trimmed().toLongLong();
    QVERIFY(alive(secondChild));

    // Killed again, unload still stops what is left, and reports it did.
    ::kill(static_cast<pid_t>(second->supervisor), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(second->job), 5000);
    QVERIFY(alive(secondChild));
    QCOMPARE(launchctl({"unload", file}).exitCode, 0);
    QVERIFY(!alive(secondChild));
    QCOMPARE(launchctl({"list", label}).exitCode, 113);
    QCOMPARE(launchctl({"unload", file}).exitCode, 113);
}

// A busy machine runs a killed process's end late; the stop answers for it all
// the same. The leftover here shares one CPU with the test and runs only when
// nothing else wants it, so it cannot end before the stop lets the CPU go.
void TestLaunchctl::leftoversAreGoneWhenTheStopAnswers()
{
    QProcess leftover;
    leftover.setProgram(QStringLiteral("/bin/sh"));
    // SIGTERM ignored, as by a job that will not stop: only SIGKILL ends it.
    leftover.setArguments({QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 300")});
    leftover.setChildProcessModifier([] { ::setpgid(0, 0); });
    leftover.start();
    QVERIFY(leftover.waitForStarted());
    const qint64 pid = leftover.processId();
    // Its shell has set the trap once it is sleep.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "sleep", 60000);
    cpu_set_t own;
    QCOMPARE(::sched_getaffinity(0, sizeof(own), &own), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const sched_param none{};
    QCOMPARE(::sched_setaffinity(pid_t(pid), sizeof(one), &one), 0);
    QCOMPARE(::sched_setscheduler(pid_t(pid), SCHED_IDLE, &none), 0);
    JobRegistry::State state;
    state.job = pid;
    state.jobStart = JobRegistry::startTime(pid);
    QVERIFY(state.jobStart > 0);

    QCOMPARE(::sched_setaffinity(0, sizeof(one), &one), 0);
    const int stopped = JobRegistry::stopLeftovers(state, 100);
    const bool stillThere = alive(pid);
    ::sched_setaffinity(0, sizeof(own), &own);
    QCOMPARE(stopped, 1);
    QVERIFY2(!stillThere, "the stop answered before its leftover was gone");
    QVERIFY(leftover.waitForFinished(30000));
}

QTEST_GUILESS_MAIN(TestLaunchctl)
#include "tst_launchctl.moc"
