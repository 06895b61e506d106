/*
 * Checks the Nimbo record types against fixed expectations: config decoding, saving and merging,
 * dispatch icons and age texts, log line parsing, setup error and install step texts, and status
 * equality. Table-driven tests come in pairs: a function ending in _data fills rows, and its
 * partner fetches the columns by name and runs once per row. Tests that touch the disk create a
 * TestHome first and only then ask NimboConfig for its paths, so they start without a config
 * directory. Labels, ids and time texts are spelled out literally, so a change to one of those
 * formats has to be repeated in the rows here.
 */
#include "NimboConfig.h"
#include "NimboDispatch.h"
#include "NimboEmoji.h"
#include "NimboLogLine.h"
#include "NimboManager.h"
#include "NimboServerStatus.h"
#include "NimboSetupError.h"
#include "TestFiles.h"
#include "TestHome.h"

#include <QJsonDocument>
#include <QTest>

// Qt Test finds the private slots through the meta-object, which is why the class needs Q_OBJECT
// and why the generated .moc is included at the end of this .cpp. A data slot is paired with its
// test purely by name, so renaming one means renaming the other.
class TestNimboRecords : public QObject {
    Q_OBJECT
private slots:
    void configDecode_data();
    void configDecode();
    void configSaveWritesSortedPrivateFile();
    void configSaveKeepsUndecodableFile();
    void configMerge();
    void statusIcon_data();
    void statusIcon();
    void timeAgo_data();
    void timeAgo();
    void logLineParse_data();
    void logLineParse();
    void logLineIdsCountDroppedLines();
    void setupErrorAndInstallStepTexts();
    void serverStatusEquality();
};

// Rows separate three outcomes: a key that is absent, a key that is present with an empty or false
// value, and a document that fails as a whole. In failing rows the last two columns hold the
// absent markers, because load() is then expected to return a default config.
void TestNimboRecords::configDecode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QString>("username"); // "<absent>" when absent
    QTest::addColumn<QString>("setup");    // "absent", "true" or "false"

    QTest::newRow("empty object") << QByteArray("{}") << true << "<absent>" << "absent";
    // JSON null counts as a missing key, not as a type error, so the document still decodes.
    QTest::newRow("null is absent") << QByteArray(R"({"floopUsername":null,"setupComplete":null})") << true
                                    << "<absent>" << "absent";
    QTest::newRow("false is present") << QByteArray(R"({"setupComplete":false})") << true << "<absent>" << "false";
    QTest::newRow("empty string is present") << QByteArray(R"({"floopUsername":""})") << true << "" << "absent";
    QTest::newRow("unknown keys ignored") << QByteArray(R"({"floopUsername":"ann","freeOnly":true,"x":[1]})")
                                          << true << "ann" << "absent";
    // One field of the wrong type rejects the whole document: the valid "ann" next to it must not
    // survive.
    QTest::newRow("string flag fails all") << QByteArray(R"({"floopUsername":"ann","setupComplete":"true"})")
                                           << false << "<absent>" << "absent";
    QTest::newRow("number string fails all") << QByteArray(R"({"floopUsername":7,"setupComplete":true})")
                                             << false << "<absent>" << "absent";
    QTest::newRow("array is no object") << QByteArray("[]") << false << "<absent>" << "absent";
    QTest::newRow("not json") << QByteArray("{\"floopUsername\":") << false << "<absent>" << "absent";
    QTest::newRow("empty file") << QByteArray() << false << "<absent>" << "absent";
}

// Checks each input twice, first through decode() directly and then through a file read by load().
// The first reports failure as an empty optional, while the second hides it behind a default
// config.
void TestNimboRecords::configDecode()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(QString, username);
    QFETCH(QString, setup);
    QCOMPARE(NimboConfig::decode(json).has_value(), decodes);

    TestHome home;
    writeFile(NimboConfig::fileURL(), json);
    const NimboConfig c = NimboConfig::load();
    // value_or turns an absent name into the marker text, which keeps it distinct from a present
    // but empty name.
    QCOMPARE(c.floopUsername.value_or(QStringLiteral("<absent>")), username);
    QCOMPARE(c.setupComplete ? (*c.setupComplete ? QStringLiteral("true") : QStringLiteral("false"))
                             : QStringLiteral("absent"),
             setup);
    if (!decodes)
        QCOMPARE(c, NimboConfig{});

    // Holds for every row: setup is absent, false, or, in the "number string" row, true inside a
    // document that is rejected as a whole. A manager that picked out single fields from a bad
    // file would fail on that row.
    NimboManager m;
    QVERIFY(!m.isSetupComplete());
}

// Follows the config from no directory at all, through an empty save, to a filled save that is
// read back by load() and by a manager.
void TestNimboRecords::configSaveWritesSortedPrivateFile()
{
    TestHome home;
    QVERIFY(!QFileInfo::exists(NimboConfig::directoryURL()));
    QCOMPARE(NimboConfig::load(), NimboConfig{});

    NimboConfig empty;
    NimboConfig::save(empty);
    QCOMPARE(QJsonDocument::fromJson(readFile(NimboConfig::fileURL())).object().size(), 0);
    // Octal modes: only the owner may enter the directory or read and write the file, which
    // matters because the config holds tokens.
    QCOMPARE(modeOf(NimboConfig::directoryURL()), 0700);
    QCOMPARE(modeOf(NimboConfig::fileURL()), 0600);

    NimboConfig c;
    // A null QString inside an engaged optional is still a present value. It has to be written as
    // an empty string, so that the key appears in the list below and the round trip compares
    // equal.
    c.telegramBotToken = QString();
    c.telegramChatId = QStringLiteral("42");
    c.floopUsername = QStringLiteral("ann");
    c.setupComplete = true;
    c.autoStart = false;
    c.nimboBotToken = QStringLiteral("bot");
    NimboConfig::save(c);
    // The second save overwrites a file that decodes, so it must leave no backup or temporary file
    // behind; the directory listing below checks that.
    NimboConfig::save(c);
    const QByteArray bytes = readFile(NimboConfig::fileURL());
    // Collects the first quoted text of each line in file order, which works because the saved
    // JSON puts one key on a line. Parsing the JSON instead would lose the order this test is
    // about.
    QStringList keys;
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype q = line.indexOf('"');
        if (q >= 0)
            keys << QString::fromUtf8(line.mid(q + 1, line.indexOf('"', q + 1) - q - 1));
    }
    QCOMPARE(keys, QStringList({"autoStart", "floopUsername", "nimboBotToken", "setupComplete", "telegramBotToken",
                                "telegramChatId"}));
    // Unset fields must be left out, not written as null.
    QVERIFY(!bytes.contains("null"));
    QCOMPARE(NimboConfig::load(), c);
    QCOMPARE(QDir(NimboConfig::directoryURL()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});

    // Built after the save, since the manager has to pick up the stored config without being
    // handed it.
    NimboManager m;
    QVERIFY(m.isSetupComplete());
    QVERIFY(!m.isTelegramConfigured()); // empty bot token
    QCOMPARE(m.config(), c);
}

// Saving over a file that cannot be decoded must first preserve its bytes at backupURL(), or the
// user's old settings would be lost: load() returned defaults, so the new file has nothing of
// them.
void TestNimboRecords::configSaveKeepsUndecodableFile()
{
    TestHome home;
    // Valid JSON, but setupComplete is a string, so decoding fails and "ann" is not loaded.
    const QByteArray broken(R"({"floopUsername":"ann","setupComplete":"yes"})");
    writeFile(NimboConfig::fileURL(), broken);
    NimboConfig c = NimboConfig::load();
    QCOMPARE(c, NimboConfig{});
    c.floopUsername = QStringLiteral("bob");
    NimboConfig::save(c);
    QCOMPARE(readFile(NimboConfig::backupURL()), broken);
    QCOMPARE(modeOf(NimboConfig::backupURL()), 0600);
    QCOMPARE(NimboConfig::load().floopUsername, std::optional<QString>(QStringLiteral("bob")));
    // A good file is never copied aside.
    c.floopUsername = QStringLiteral("cy");
    // The file now holds the decodable "bob" config. Had this save copied it aside, it would have
    // replaced the broken bytes in the backup.
    NimboConfig::save(c);
    QCOMPARE(readFile(NimboConfig::backupURL()), broken);
}

// merge() copies the fields that are present in its argument, with some fields deliberately left
// out of merging.
void TestNimboRecords::configMerge()
{
    NimboConfig base;
    base.floopUsername = QStringLiteral("ann");
    base.setupComplete = true;
    base.preferredModel = QStringLiteral("opus");
    base.nimboBotToken = QStringLiteral("keep");

    // preferredModel and nimboBotToken are not taken over even when the argument sets them, so the
    // merged config must equal the base.
    NimboConfig onlyUnmerged;
    onlyUnmerged.preferredModel = QStringLiteral("haiku");
    onlyUnmerged.nimboBotToken = QStringLiteral("other");
    NimboConfig a = base;
    a.merge(onlyUnmerged);
    QCOMPARE(a, base);

    NimboConfig other;
    // Presence decides, not truth or length: false replaces true, and an empty key is carried over
    // as a present value.
    other.setupComplete = false;
    other.floopAuthToken = QStringLiteral("t");
    other.anthropicApiKey = QString();
    NimboConfig b = base;
    b.merge(other);
    QCOMPARE(b.setupComplete, std::optional<bool>(false));
    QCOMPARE(b.floopAuthToken, std::optional<QString>(QStringLiteral("t")));
    QCOMPARE(b.anthropicApiKey, std::optional<QString>(QString()));
    QCOMPARE(b.floopUsername, base.floopUsername); // absent never overwrites
}

// Matching is exact and case-sensitive. "Running", an empty status and the unlisted "queued" all
// fall back to the same waiting icon.
void TestNimboRecords::statusIcon_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("icon");
    QTest::newRow("running") << "running" << QStringLiteral("\u26A1");
    QTest::newRow("done") << "done" << QStringLiteral("\u2705");
    QTest::newRow("error") << "error" << QStringLiteral("\u274C");
    QTest::newRow("cancelled") << "cancelled" << QStringLiteral("\U0001F6D1");
    QTest::newRow("capital letter") << "Running" << QStringLiteral("\u23F3");
    QTest::newRow("empty") << "" << QStringLiteral("\u23F3");
    QTest::newRow("queued") << "queued" << QStringLiteral("\u23F3");
}

void TestNimboRecords::statusIcon()
{
    QFETCH(QString, status);
    QFETCH(QString, icon);
    NimboDispatch d;
    d.status = status;
    QCOMPARE(d.statusIcon(), icon);
}

// Rows sit on both sides of the unit limits at 60 seconds and 86400 seconds, and just below 3600.
// Division truncates: 3599 s / 60 gives 59m, and 86399 s / 3600 gives 23h.
void TestNimboRecords::timeAgo_data()
{
    QTest::addColumn<QString>("createdAt");
    QTest::addColumn<QString>("expected");
    // now is 2026-03-01T12:00:00.000Z
    QTest::newRow("59 s") << "2026-03-01T11:59:01.000Z" << "59s ago";
    QTest::newRow("60 s") << "2026-03-01T11:59:00.000Z" << "1m ago";
    QTest::newRow("3599 s") << "2026-03-01T11:00:01.000Z" << "59m ago";
    QTest::newRow("86399 s") << "2026-02-28T12:00:01.000Z" << "23h ago";
    QTest::newRow("86400 s") << "2026-02-28T12:00:00.000Z" << "1d ago";
    // The age is 59.5 s, which is cut to 59 and so stays in seconds instead of rounding up to a
    // minute.
    QTest::newRow("fraction truncates") << "2026-03-01T11:59:00.500Z" << "59s ago";
    QTest::newRow("no fraction") << "2026-03-01T11:58:00Z" << "2m ago";
    // 13:00 at +02:00 is 11:00 UTC, one hour before now; ignoring the offset would put it in the
    // future.
    QTest::newRow("offset zone") << "2026-03-01T13:00:00+02:00" << "1h ago";
    // A negative age is below 60, so it is shown in seconds with its sign and not clamped to zero.
    QTest::newRow("future") << "2026-03-01T12:00:05.000Z" << "-5s ago";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("not a date") << "yesterday" << "";
    // A timestamp without a zone gives an empty text instead of being read as local time.
    QTest::newRow("no zone") << "2026-03-01T11:59:00" << "";
    QTest::newRow("date only") << "2026-03-01" << "";
}

// Passes a fixed UTC "now" so that the results do not depend on the clock or time zone of the
// machine.
void TestNimboRecords::timeAgo()
{
    QFETCH(QString, createdAt);
    QFETCH(QString, expected);
    NimboDispatch d;
    d.createdAt = createdAt;
    QCOMPARE(d.timeAgo(QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00.000Z"), Qt::ISODateWithMs)),
             expected);
}

// An expected id has the form index-time-tag, with index 0 throughout because each row parses a
// single line. When the id is empty the line must be dropped, and the other columns are not
// compared.
void TestNimboRecords::logLineParse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("id"); // empty: dropped
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("time");

    const QString stamp = QStringLiteral("[2026-03-01T14:03:22.123Z] ");
    QTest::newRow("found") << stamp + "[NIMBO] [FOUND] New floop abc" << "0-14:03:22-FOUND"
                           << QStringLiteral("\U0001F4E5") << "New floop abc" << "14:03:22";
    // Whitespace around the line and at the end of the summary is trimmed.
    QTest::newRow("indented") << "\t " + stamp + "[NIMBO] [QUEUE] waiting  " << "0-14:03:22-QUEUE"
                              << QStringLiteral("\u23F3") << "waiting" << "14:03:22";
    QTest::newRow("keyword") << stamp + "[NIMBO] [KEYWORD] NIMBO DETECTED in x" << "0-14:03:22-KEYWORD"
                             << NimboEmoji::agent() << "NIMBO DETECTED in x" << "14:03:22";
    // A known tag is not enough for KEYWORD or EXEC: the message must also hold an expected
    // phrase, otherwise the line is dropped.
    QTest::newRow("keyword without condition") << stamp + "[NIMBO] [KEYWORD] nothing" << "" << "" << "" << "";
    QTest::newRow("exec neither") << stamp + "[NIMBO] [EXEC] working" << "" << "" << "" << "";
    QTest::newRow("exec done") << stamp + "[NIMBO] [EXEC] done: abc" << "0-14:03:22-EXEC"
                               << QStringLiteral("\u2705") << "done: abc" << "14:03:22";
    // When the message matches both EXEC phrases, the dispatching icon wins over the done icon, so
    // the order of those checks matters.
    QTest::newRow("exec both") << stamp + "[NIMBO] [EXEC] Dispatching after done: x" << "0-14:03:22-EXEC"
                               << QStringLiteral("\u26A1") << "Dispatching after done: x" << "14:03:22";
    // The tag need not follow the marker directly. Text between them is skipped, and the summary
    // starts after the tag.
    QTest::newRow("words before tag") << stamp + "[NIMBO] note [QUEUE] waiting" << "0-14:03:22-QUEUE"
                                      << QStringLiteral("\u23F3") << "waiting" << "14:03:22";
    // Without a timestamp the line is kept with an empty time, which leaves two adjacent dashes in
    // the id.
    QTest::newRow("marker first") << "[NIMBO] [CHAT] hi" << "0--CHAT" << QStringLiteral("\U0001F4AC") << "hi" << "";
    // A stamp too short for hh:mm:ss yields whatever follows the T, here "12:3".
    QTest::newRow("short stamp") << "[xT12:3] [NIMBO] [ERROR] boom" << "0-12:3-ERROR" << QStringLiteral("\u274C")
                                 << "boom" << "12:3";
    QTest::newRow("leading bracket") << "] [NIMBO] [ERROR] boom" << "0--ERROR" << QStringLiteral("\u274C") << "boom"
                                     << "";
    QTest::newRow("init polling") << stamp + "[NIMBO] [INIT] Polling every 3s" << "0-14:03:22-INIT"
                                  << QStringLiteral("\U0001F7E2") << "Polling every 3s" << "14:03:22";
    QTest::newRow("poll new") << stamp + "[NIMBO] [POLL] 2 NEW" << "0-14:03:22-POLL" << QStringLiteral("\U0001F50D")
                              << "2 NEW" << "14:03:22";
    QTest::newRow("webhook") << stamp + "[NIMBO] [WEBHOOK] Received push x" << "0-14:03:22-WEBHOOK"
                             << QStringLiteral("\U0001F4E1") << "Received push x" << "14:03:22";
    QTest::newRow("watch") << stamp + "[NIMBO] [WATCH] transcript ready" << "0-14:03:22-WATCH"
                           << QStringLiteral("\U0001F4DD") << "transcript ready" << "14:03:22";
    QTest::newRow("lower-case marker") << stamp + "[nimbo] [FOUND] x" << "" << "" << "" << "";
    QTest::newRow("empty tag") << stamp + "[NIMBO] [] x" << "" << "" << "" << "";
    QTest::newRow("no tag") << stamp + "[NIMBO] nothing here" << "" << "" << "" << "";
    QTest::newRow("unclosed tag") << stamp + "[NIMBO] [FOUND" << "" << "" << "" << "";
    QTest::newRow("unknown tag") << stamp + "[NIMBO] [DEBUG] x" << "" << "" << "" << "";
    QTest::newRow("blank") << " \t " << "" << "" << "" << "";
}

void TestNimboRecords::logLineParse()
{
    QFETCH(QString, line);
    QFETCH(QString, id);
    QFETCH(QString, icon);
    QFETCH(QString, summary);
    QFETCH(QString, time);
    // parse() takes a list of lines, so the braces wrap this one line in a list.
    const QList<NimboLogLine> out = NimboLogLine::parse({line});
    if (id.isEmpty()) {
        QVERIFY(out.isEmpty());
        return;
    }
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().id, id);
    QCOMPARE(out.first().icon, icon);
    QCOMPARE(out.first().summary, summary);
    QCOMPARE(out.first().time, time);
    // The tag is the part after the last dash, so "0-14:03:22-FOUND" gives "FOUND" and no separate
    // column is needed.
    QCOMPARE(out.first().tag, id.section(QLatin1Char('-'), -1));
}

void TestNimboRecords::logLineIdsCountDroppedLines()
{
    const QList<NimboLogLine> out = NimboLogLine::parse(
        {QStringLiteral("no marker"), QStringLiteral("[NIMBO] [FOUND] a"), QStringLiteral("[NIMBO] []"),
         QStringLiteral("[NIMBO] [FOUND] b")});
    QCOMPARE(out.size(), 2);
    QCOMPARE(out.at(0).id, QStringLiteral("1--FOUND"));
    QCOMPARE(out.at(1).id, QStringLiteral("3--FOUND"));
    QCOMPARE(out.at(1).summary, QStringLiteral("b"));
}

// Fixes the user-visible texts and checks that what() carries the same text as errorDescription()
// in UTF-8.
void TestNimboRecords::setupErrorAndInstallStepTexts()
{
    const auto e = NimboSetupError::cloneFailed(QStringLiteral("Bundled nimbo-server not found in app"));
    QCOMPARE(e.errorDescription(), QStringLiteral("Failed to clone DurovEveze: Bundled nimbo-server not found in app"));
    QCOMPARE(QString::fromUtf8(e.what()), e.errorDescription());
    // An empty detail leaves the prefix as it is, including the trailing space.
    QCOMPARE(NimboSetupError::npmFailed(QString()).localizedDescription(), QStringLiteral("npm install failed: "));
    QCOMPARE(NimboSetupError::plistFailed(QStringLiteral("x")).errorDescription(),
             QStringLiteral("LaunchAgent install failed: x"));

    using Step = NimboManager::InstallStep;
    const QList<QPair<Step, QString>> labels = {
        {Step::Case::idle, QString()},
        {Step::Case::downloadingNode, QStringLiteral("Downloading Node.js...")},
        {Step::Case::installingClaude, QStringLiteral("Installing Claude CLI...")},
        {Step::Case::copyingServer, QStringLiteral("Setting up Nimbo server...")},
        {Step::Case::installingDeps, QStringLiteral("Installing dependencies...")},
        {Step::Case::configuringServices, QStringLiteral("Configuring services...")},
        {Step::Case::done, QStringLiteral("Ready!")},
        {Step::failed(QStringLiteral("disk full")), QStringLiteral("disk full")},
    };
    for (const auto &[step, label] : labels)
        QCOMPARE(step.label(), label);
    QVERIFY(Step::failed(QStringLiteral("a")) == Step::failed(QStringLiteral("a")));
    QVERIFY(!(Step::failed(QStringLiteral("a")) == Step::failed(QStringLiteral("b"))));
    // Both steps have the label "Ready!", so this shows that equality looks at the kind of step
    // and not just its text.
    QVERIFY(!(Step(Step::Case::done) == Step::failed(QStringLiteral("Ready!"))));
}

// Two running statuses are equal only if their payloads match, and a running status with all-zero
// values still differs from stopped.
void TestNimboRecords::serverStatusEquality()
{
    const NimboStats s{3, 1, 1, 1};
    QVERIFY(NimboServerStatus::running(1, s) == NimboServerStatus::running(1, s));
    QVERIFY(!(NimboServerStatus::running(1, s) == NimboServerStatus::running(2, s)));
    QVERIFY(!(NimboServerStatus::running(0, {}) == NimboServerStatus::stopped()));
    QVERIFY(NimboServerStatus() == NimboServerStatus::unknown());
    QCOMPARE(NimboStats::fromJson(s.toJson()), std::optional<NimboStats>(s));
    // A missing count, or one given as a string as in the next check, rejects the whole object
    // instead of being read as zero.
    QVERIFY(!NimboStats::fromJson(QJsonObject{{"total", 1}, {"done", 1}, {"cancelled", 1}}));
    QVERIFY(!NimboStats::fromJson(QJsonObject{{"total", 1}, {"done", 1}, {"cancelled", 1}, {"errored", "1"}}));
}

// Runs the tests under QCoreApplication, so no display or GUI platform plugin is needed.
QTEST_GUILESS_MAIN(TestNimboRecords)
#include "tst_nimborecords.moc"
