// The bundled agent server deployed into a temporary HOME, run as a launch
// agent through the launchctl tool with the system's node, and driven by the
// manager over the loopback routes.
#include "FakeHttpServer.h"
#include "NimboLogLine.h"
#include "NimboManager.h"
#include "NimboSetupError.h"
#include "NimboTestHome.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Stops at the first file it cannot copy, and refuses a source without package.json so that a
// wrong path fails here and not later at the server's start. QFile::copy never overwrites, so a
// file already at the target counts as a failure. Hidden files and empty folders are not carried
// over.
bool copyTree(const QString &from, const QString &to)
{
    if (!QFileInfo::exists(from + QStringLiteral("/package.json")))
        return false;
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// Only the exp claim matters here: it is the current time plus the given seconds, so -60 gives a
// token that ran out a minute ago. The signature part is a fixed word, so the token suits only
// readers that do not verify it.
QString jwtExpiringIn(qint64 seconds)
{
    // JWT parts use the URL-safe base64 alphabet without trailing equals signs.
    const auto part = [](const QByteArray &json) {
        return QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + seconds;
    return part(R"({"alg":"none"})") + QLatin1Char('.') + part("{\"exp\":" + QByteArray::number(exp) + "}")
        + QStringLiteral(".sig");
}
} // namespace

class TestNimboServerEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void deployStartSyncStop();
};

void TestNimboServerEndToEnd::deployStartSyncStop()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        QSKIP("no node on this machine");
    TestHome home;
    QTemporaryDir logs;
    NimboManager m;
    auto locations = m.systemLocations();
    locations.sharedLogDir = logs.filePath(QStringLiteral("duroveveze-logs"));
    m.setSystemLocations(locations);
    // One port number goes into the webhook base, the status address and NIMBO_PORT in the .env
    // file; if they differed, the manager would poll a place where the server does not listen.
    const quint16 port = closedLocalPort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    m.webhookBase = base;
    m.statusURL = QUrl(base + QStringLiteral("/status"));
    NimboManager::ServerTiming timing;
    timing.startRecheckMs = 50;
    timing.stopResetMs = 50;
    m.setServerTiming(timing);

    // Deploy the package, its .env and the launch agents as the installer leaves them.
    const QString repo = NimboManager::serverDir();
    QVERIFY(copyTree(QStringLiteral(FG_TEST_SOURCE_DIR "/resources/nimbo-server"), repo));
    m.writeEnvFile(repo, jwtExpiringIn(-60), QStringLiteral("ann"));
    m.updateEnvValue(QStringLiteral("NIMBO_PORT"), QString::number(port), repo);
    try {
        m.installLaunchAgents(repo);
    } catch (const NimboSetupError &e) {
        QFAIL(qPrintable(e.message()));
    }
    // A failing QVERIFY returns from this function at once. The guard still unloads the job then,
    // which would otherwise outlive the temporary home; being declared after the manager, it runs
    // before the manager is destroyed.
    const auto unloadOnExit = qScopeGuard([&] { m.runLaunchctl(QStringLiteral("unload"), QString::fromLatin1(NimboManager::serverLabel)); });

    m.startServer();
    QVERIFY(m.isServerLoaded());
    // If the server does not come up in time, the failure message is the job's error log, read at
    // that moment.
    QVERIFY2(pollUntil(m, [&] { return m.serverStatus().isRunning(); }),
             readFile(locations.sharedLogDir + QStringLiteral("/launchd.err.log")).constData());
    const auto pkg = QJsonDocument::fromJson(readFile(repo + QStringLiteral("/package.json"))).object();
    QCOMPARE(m.nimboServerVersion(), pkg.value(QStringLiteral("version")).toString());
    QVERIFY(m.nimboTokenExpired()); // the deployed token has run out

    // A fresh token reaches the configuration, the .env file and the running server.
    const QString fresh = jwtExpiringIn(3600);
    m.syncAuth(fresh, QStringLiteral("ann"));
    // The first three places hold the token as soon as syncAuth() returns: memory, the saved
    // configuration and .env. The running server is polled for, since its answer arrives through
    // the event loop.
    QCOMPARE(m.config().floopAuthToken, std::optional<QString>(fresh));
    QCOMPARE(NimboConfig::load().floopAuthToken, std::optional<QString>(fresh));
    QCOMPARE(m.readEnvToken(), std::optional<QString>(fresh));
    QVERIFY(pollUntil(m, [&] { return !m.nimboTokenExpired(); }));

    // A wish runs and can be cancelled through the routes.
    QVERIFY(m.serverClient().routeUrl({QStringLiteral("clip"), QStringLiteral("c1")}));
    QCoro::waitFor(m.serverClient().triggerClip(QStringLiteral("c1"), QStringLiteral("hello")));
    QVERIFY(pollUntil(m, [&] { return m.runningWishes().size() == 1; }));
    m.fetchDispatches();
    QTRY_COMPARE(m.allDispatches().size(), 1);
    m.cancelWish(QStringLiteral("c1"));
    QTRY_COMPARE(m.lastCancelResult(), std::optional<QString>(QStringLiteral("Stopped")));
    // value(0) gives a default entry when the list is empty, so a retry during a refresh compares
    // unequal instead of reading out of range.
    QTRY_COMPARE(m.allDispatches().value(0).status, QStringLiteral("cancelled"));

    // The job's log holds lines the log viewer recognises, and never the token.
    const QByteArray out = readFile(locations.sharedLogDir + QStringLiteral("/launchd.out.log"));
    const auto classified = NimboLogLine::parse(QString::fromUtf8(out).split(QLatin1Char('\n')));
    QStringList tags;
    for (const NimboLogLine &l : classified)
        tags << l.tag;
    QVERIFY2(tags.contains(QStringLiteral("INIT")) && tags.contains(QStringLiteral("EXEC")), out.constData());
    QVERIFY(!out.contains(fresh.toUtf8()));

    m.stopServer();
    QTRY_VERIFY(m.serverStatus().kind() == NimboServerStatus::Case::stopped);
    QVERIFY(!m.isServerLoaded());
    m.checkServerStatus();
    // A retrying check would pass at once, because the status is already stopped. The fixed wait
    // gives the new status request time to come back before the state is read.
    QTest::qWait(300);
    QVERIFY(!m.serverStatus().isRunning()); // nothing answers any more
}

QTEST_GUILESS_MAIN(TestNimboServerEndToEnd)
#include "tst_nimbo_server_e2e.moc"
