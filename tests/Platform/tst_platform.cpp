/*
 * Runs the platform helpers against real files, child processes and local HTTP servers, and checks
 * both what they return and what they leave behind, such as modes, stray temporaries and the
 * number of requests sent. Qt Test runs the private slots one after another in a single process,
 * and a slot whose name ends in _data supplies the rows for the slot it is named after.
 * Asynchronous calls are driven to their end with QCoro::waitFor, so a test reads as straight-line
 * code. The environment, the umask, the log sink and the console descriptors belong to the whole
 * process, so a test that changes one puts it back before it ends.
 */
#include "AtomicFile.h"
#include "Crypto.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "Http.h"
#include "Json.h"
#include "Log.h"
#include "MisbehavingHttpServer.h"
#include "Paths.h"
#include "PrivateDir.h"
#include "ProcessRunner.h"
#include "TestHome.h"
#include "Text.h"

#include <QScopeGuard>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QBuffer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// QVERIFY and QCOMPARE return from the slot at the first failure, so lines after a failed check do
// not run. Anything that must be undone has to be undone before the checks, or by an object whose
// destructor does it.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void lenientJson_data();
    void lenientJson();
    void strictUtf8();
    void trims_data();
    void trims();
    void graphemes_data();
    void graphemes();
    void atomicWriteKeepsModeAndReplaces();
    void atomicWriteNewNeverReplaces();
    void atomicClaimAndCopyNew();
    void privateDirRefusesLinksAndFixesMode();
    void processRunnerMergesAndTimesOut();
    void processRunnerReadsLargeOutput();
    void httpTellsNoResponseFromErrorStatus();
    void endpointsFromEnvironment();
    void pathsFollowHome();
    void aesGcmRoundTripAndTamper();
    void logRedaction();
    void logLinesGoToStandardOutput();
    void processRunnerAsyncStartFailureAndSeparateError();
    void httpDownloadStreamsToFile();
    void httpHoldsAgainstMisbehavingServers_data();
    void httpHoldsAgainstMisbehavingServers();
    void httpCapsAndHeaders();
    void httpUploadOnReusedConnectionIsNotResent();
    void httpRefusesHeadersThatSplitLines_data();
    void httpRefusesHeadersThatSplitLines();
    void httpBodyFollowsRedirectsOnlyWithinItsOrigin();
    void httpBodyIsNotReplayedByOddRedirectHeads_data();
    void httpBodyIsNotReplayedByOddRedirectHeads();
    void buildTreeIsTakenOnlyWhenItIsTheUsers_data();
    void buildTreeIsTakenOnlyWhenItIsTheUsers();
    void httpDownloadKeepsWhatWasSentAndItsCap();
};

// The expected integer is -1 and the expected string is "dflt" where a member is missing or has
// the wrong type, because lenientJson passes those two as fallbacks. The boolean getter is given
// no fallback and is expected to yield false.
void TestPlatform::lenientJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("integer");
    QTest::addColumn<QString>("string");
    QTest::addColumn<bool>("flag");
    QTest::newRow("well typed") << QByteArray(R"({"n":42,"s":"x","b":true})") << qint64(42) << "x" << true;
    QTest::newRow("fraction is no integer") << QByteArray(R"({"n":4.5,"s":"x","b":true})") << qint64(-1) << "x" << true;
    QTest::newRow("string is no integer") << QByteArray(R"({"n":"42","s":7,"b":"true"})") << qint64(-1) << "dflt" << false;
    // 1e300 is a whole number but lies far outside the range of qint64, so it must give the
    // fallback, not a clamped or wrapped value. The missing "s" and "b" cover absent members in
    // the same row.
    QTest::newRow("out of range") << QByteArray(R"({"n":1e300})") << qint64(-1) << "dflt" << false;
    QTest::newRow("null members") << QByteArray(R"({"n":null,"s":null,"b":null})") << qint64(-1) << "dflt" << false;
    // What counts is the value, not how it is spelled: -7.0 has no fractional part and is read as
    // -7, while 4.5 above is refused and not rounded.
    QTest::newRow("negative whole") << QByteArray(R"({"n":-7.0})") << qint64(-7) << "dflt" << false;
}

void TestPlatform::lenientJson()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, integer);
    QFETCH(QString, string);
    QFETCH(bool, flag);
    const auto o = Json::parseObject(json);
    QVERIFY(o);
    QCOMPARE(Json::integer(*o, QStringLiteral("n"), -1), integer);
    QCOMPARE(Json::string(*o, QStringLiteral("s"), QStringLiteral("dflt")), string);
    QCOMPARE(Json::boolean(*o, QStringLiteral("b")), flag);
    // Only an object is accepted at the top level, so valid JSON that holds an array fails just as
    // malformed text does. These two checks do not depend on the row and repeat for each of them.
    QVERIFY(!Json::parseObject("[1,2]"));
    QVERIFY(!Json::parseObject("not json"));
}

void TestPlatform::strictUtf8()
{
    QCOMPARE(Text::decodeUtf8Strict("caf\xc3\xa9"), std::optional<QString>(QStringLiteral("café")));
    // Empty input is valid and gives an optional that holds an empty string. A caller can
    // therefore tell it from a decoding failure, which gives no value.
    QCOMPARE(Text::decodeUtf8Strict(""), std::optional<QString>(QString()));
    QVERIFY(!Text::decodeUtf8Strict("\xff\xfe bad"));
    // E2 82 is the start of a three-byte sequence whose last byte is missing. A strict decoder
    // must refuse it and not put a replacement character in its place.
    QVERIFY(!Text::decodeUtf8Strict("truncated \xe2\x82"));
}

void TestPlatform::trims_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("spacesTabs");
    QTest::addColumn<QString>("separators");
    QTest::newRow("plain") << " \tab c\t " << "ab c" << "ab c";
    // Neither function treats a line break as something to trim. The outermost characters here are
    // line breaks, so trimming stops at once and the spaces next to the x also stay.
    QTest::newRow("line breaks stay") << "\n x \n" << "\n x \n" << "\n x \n";
    // U+00A0, U+2003 and U+3000 are Unicode space separators but not the ASCII space. This row is
    // the one that tells the two functions apart: the first leaves the text alone, the second
    // strips it down to "x".
    QTest::newRow("no-break and em spaces") << QStringLiteral("\u00a0\u2003x\u3000") << QStringLiteral("\u00a0\u2003x\u3000")
                                            << "x";
    QTest::newRow("empty") << "" << "" << "";
}

void TestPlatform::trims()
{
    QFETCH(QString, input);
    QFETCH(QString, spacesTabs);
    QFETCH(QString, separators);
    QCOMPARE(Text::trimSpacesAndTabs(input), spacesTabs);
    QCOMPARE(Text::trimTabsAndSpaceSeparators(input), separators);
}

void TestPlatform::graphemes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("firstTwo");
    QTest::newRow("empty") << "" << 0 << "";
    QTest::newRow("ascii") << "abc" << 3 << "ab";
    // The e and the combining accent U+0301 form one grapheme, so three UTF-16 units count as two.
    // Cutting by units would take "e" and its accent and lose the x.
    QTest::newRow("combining mark") << QStringLiteral("e\u0301x") << 2 << QStringLiteral("e\u0301x");
    // Two regional indicators make one flag, and three people joined by two zero-width joiners
    // make one family, so with the "!" there are 3 graphemes in 13 UTF-16 units. The prefix of two
    // must end after the last member of the family.
    QTest::newRow("flag and zwj family") << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467!")
                                         << 3 << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QTest::newRow("crlf is one") << "\r\nz" << 2 << "\r\nz";
}

void TestPlatform::graphemes()
{
    QFETCH(QString, input);
    QFETCH(int, count);
    QFETCH(QString, firstTwo);
    QCOMPARE(Text::graphemeCount(input), qsizetype(count));
    QCOMPARE(Text::graphemePrefix(input, 2), firstTwo);
    // Asking for more graphemes than there are returns the whole text, and asking for none returns
    // an empty one, so callers need not compare the limit with the count first.
    QCOMPARE(Text::graphemePrefix(input, 100), input);
    QCOMPARE(Text::graphemePrefix(input, 0), QString());
}

void TestPlatform::atomicWriteKeepsModeAndReplaces()
{
    TestHome home;
    const QString path = home.file(QStringLiteral("secret.bin"));
    QVERIFY(AtomicFile::write(path, "one", 0600));
    // The second write goes to a name that already exists, so the checks below show that write
    // replaces the content and that the file still ends up with mode 0600.
    QVERIFY(AtomicFile::write(path, "two", 0600));
    bool ok = false;
    QCOMPARE(AtomicFile::read(path, &ok), QByteArray("two"));
    QVERIFY(ok);
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    // Hidden entries are listed too, because a temporary may have a name that starts with a dot
    // and would otherwise go unnoticed.
    QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left
    // The folders on the way are missing, and write must report failure instead of creating them.
    QVERIFY(!AtomicFile::write(home.file(QStringLiteral("missing/dir/file")), "x", 0600));
    // The flag still holds true from the read above, so this also shows that a failed read sets it
    // to false and does not merely leave it alone.
    AtomicFile::read(home.file(QStringLiteral("nope")), &ok);
    QVERIFY(!ok);
}

// A file written new takes the first free name, whole, with the mode any new
// file gets; taken names are never replaced and no temporary stays behind.
void TestPlatform::atomicWriteNewNeverReplaces()
{
    TestHome home;
    const QStringList names{home.file(QStringLiteral("a.wav")), home.file(QStringLiteral("a-2.wav"))};
    // The umask decides the mode of a file created with default permissions: 0666 without the bits
    // of 027 is 0640, the mode expected below. It applies to the whole process, so it is restored
    // before the first check that could leave the function.
    const mode_t savedMask = ::umask(027);
    const std::optional<QString> first = AtomicFile::writeNew(names, "one");
    const std::optional<QString> second = AtomicFile::writeNew(names, "two");
    QString error;
    // Both names are taken by now. The call must give no value and explain itself, and must not
    // invent a third name or overwrite one of the two.
    const std::optional<QString> third = AtomicFile::writeNew(names, "three", AtomicFile::defaultMode, &error);
    ::umask(savedMask);
    QCOMPARE(first, std::optional<QString>(names[0]));
    QCOMPARE(second, std::optional<QString>(names[1]));
    QVERIFY(!third);
    QVERIFY2(error.contains(QStringLiteral("no free name")), qPrintable(error));
    QCOMPARE(AtomicFile::read(names[0]), QByteArray("one"));
    QCOMPARE(AtomicFile::read(names[1]), QByteArray("two"));
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(names[0]).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0640);
    // Two entries means that the failed third call also removed whatever it had written on the
    // way.
    QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// A finished file moves to its name in one step: never both names at once,
// and a copy never replaces a file.
void TestPlatform::atomicClaimAndCopyNew()
{
    TestHome home;
    const QStringList names{home.file(QStringLiteral("b.wav")), home.file(QStringLiteral("b-2.wav"))};
    QVERIFY(AtomicFile::write(names[0], "first"));
    const QString finished = home.file(QStringLiteral(".b.wav.Ab3dE9.part"));
    QVERIFY(AtomicFile::write(finished, "second"));
    // The first name is occupied, so the claim has to move on to the second one, and the finished
    // file must vanish from its old name.
    QCOMPARE(AtomicFile::claim(finished, names), std::optional<QString>(names[1]));
    QVERIFY(!QFile::exists(finished));
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(names[1]).constData(), &st), 0);
    // A link count of 1 shows that the content has a single name left. A claim made by adding a
    // hard link and not removing the old one would show 2 here.
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(AtomicFile::read(names[1]), QByteArray("second"));

    const QString source = home.file(QStringLiteral("source.wav"));
    // The size is 3 MiB plus 17 bytes, so a copy made in blocks of a power of two ends with a
    // partial block, which must not be lost or padded.
    QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // The pattern repeats after 251 bytes, an odd length, so a block of a power-of-two size that
    // is dropped, doubled or swapped changes the content. A constant fill would hide a swap.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 % 251);
    QVERIFY(AtomicFile::write(source, big));
    const QStringList copies{home.file(QStringLiteral("c.wav"))};
    QCOMPARE(AtomicFile::copyNew(source, copies), std::optional<QString>(copies[0]));
    QCOMPARE(AtomicFile::read(copies[0]), big);
    QString error;
    // The only candidate name is taken by the first copy, so the second copy must fail, and the
    // file is compared again further down to show that it was not touched.
    QVERIFY(!AtomicFile::copyNew(source, copies, &error));
    QVERIFY(!AtomicFile::copyNew(home.file(QStringLiteral("missing.wav")), {home.file(QStringLiteral("d.wav"))}));
    QCOMPARE(AtomicFile::read(copies[0]), big);
    // The four files are b.wav, b-2.wav, source.wav and c.wav. The count also proves that the copy
    // from a missing source did not leave an empty d.wav.
    QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 4); // no temporary left
}

void TestPlatform::privateDirRefusesLinksAndFixesMode()
{
    TestHome home;
    // Neither a nor b exists yet, so ensure has to create the parents as well as the folder
    // itself.
    const QString dir = home.file(QStringLiteral("a/b/private"));
    QVERIFY(PrivateDir::ensure(dir));
    // Opens the existing folder to other users, which turns 0700 into 0705. The next ensure must
    // accept the folder and tighten it again, not just find it present and return.
    QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(PrivateDir::ensure(dir));
    struct stat st {};
    stat(QFile::encodeName(dir).constData(), &st);
    QCOMPARE(int(st.st_mode & 0777), 0700);
    const QString link = home.file(QStringLiteral("link"));
    // The link leads to a folder that passes on its own, so the refusal can only come from the
    // link itself. Following it would make the result depend on where someone points the link.
    QVERIFY(QFile::link(dir, link));
    QVERIFY(!PrivateDir::ensure(link));
    QVERIFY(!PrivateDir::ensure(QString()));
}

void TestPlatform::processRunnerMergesAndTimesOut()
{
    // The output is searched for both words and not compared as a whole, so the check does not
    // depend on how the two streams are interleaved. A non-zero exit code is a process that
    // started but did not succeed.
    const ProcessResult r = ProcessRunner::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")});
    QVERIFY(r.started);
    QCOMPARE(r.exitCode, 3);
    QVERIFY(!r.succeeded());
    QVERIFY(r.output.contains("out") && r.output.contains("err"));

    // The limit of 200 ms is far below the ten seconds of sleep, so the run must be ended by the
    // time-out, and that must not count as success.
    const ProcessResult slow = ProcessRunner::run(QStringLiteral("/bin/sleep"), {QStringLiteral("10")}, 200);
    QVERIFY(slow.timedOut);
    QVERIFY(!slow.succeeded());

    const ProcessResult missing = ProcessRunner::run(QStringLiteral("/nonexistent/tool"), {});
    QVERIFY(!missing.started);
    QVERIFY(!missing.errorString.isEmpty());

    ProcessSpec spec;
    spec.program = QStringLiteral("/bin/sh");
    // With sh -c, the argument after the script becomes $0 and the next one $1. The text with the
    // semicolon and the $(...) is therefore only data for printf, and it would be run as a command
    // only if the runner joined its arguments into one shell line.
    spec.arguments = {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\"; cat"), QStringLiteral("sh"),
                      QStringLiteral("a b; $(rm -rf /)")};
    // After printf, cat copies its input until end of file. The call can only finish if the runner
    // closes the child's input after writing these bytes.
    spec.standardInput = "|stdin";
    const ProcessResult async = QCoro::waitFor(ProcessRunner::runAsync(spec));
    QVERIFY(async.succeeded());
    QCOMPARE(async.output, QByteArray("a b; $(rm -rf /)|stdin"));
}

void TestPlatform::processRunnerReadsLargeOutput()
{
    // Three million bytes are far more than a pipe holds. A runner that waited for the exit before
    // reading would leave the child blocked on a full pipe until the 20-second limit.
    const ProcessResult r = ProcessRunner::run(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' x")}, 20000);
    QVERIFY(r.succeeded());
    QCOMPARE(r.output.size(), qsizetype(3000000));
}

void TestPlatform::httpTellsNoResponseFromErrorStatus()
{
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/missing"), FakeResponse::json(404, QByteArray(R"({"error":"gone"})")));
    server.on("POST", QStringLiteral("/echo"), FakeResponse::text(201, "made"));
    const HttpReply notFound = QCoro::waitFor(Http::get(Http::request(QUrl(server.baseUrl() + "/missing"))));
    // An error status is still an answer: the caller gets the status, body and headers.
    // hasResponse is false only where no usable reply came, as in the two cases further down.
    QVERIFY(notFound.hasResponse);
    QCOMPARE(notFound.status, 404);
    QCOMPARE(notFound.body, QByteArray(R"({"error":"gone"})"));
    // The lower-case name finds the header, since header names do not depend on case.
    QCOMPARE(notFound.header("content-type"), QByteArray("application/json"));

    const HttpReply made = QCoro::waitFor(Http::postJson(Http::request(QUrl(server.baseUrl() + "/echo")), "{\"a\":1}"));
    QCOMPARE(made.status, 201);
    QCOMPARE(server.requestsTo(QStringLiteral("/echo")).first().body, QByteArray("{\"a\":1}"));
    // The request was built without a content type, so postJson must have set it.
    QCOMPARE(server.requestsTo(QStringLiteral("/echo")).first().header("Content-Type"), QByteArray("application/json"));

    // Nothing accepts the connection on this port, so there is no status line to report and status
    // stays 0.
    const HttpReply refused = QCoro::waitFor(
        Http::get(Http::request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedLocalPort())))));
    QVERIFY(!refused.hasResponse);
    QCOMPARE(refused.status, 0);

    // The server holds its answer for 3000 ms while the request allows 300 ms. A time-out must
    // look like a missing response, not like a status of 200 with an empty body.
    FakeResponse slow = FakeResponse::text(200, "late");
    slow.delayMs = 3000;
    server.on("GET", QStringLiteral("/slow"), slow);
    const HttpReply timedOut = QCoro::waitFor(Http::get(Http::request(QUrl(server.baseUrl() + "/slow"), 300)));
    QVERIFY(!timedOut.hasResponse);
}

void TestPlatform::endpointsFromEnvironment()
{
    // The value ends in a slash and is expected back without it, so that a path starting with a
    // slash can be appended without doubling it.
    qputenv("FG_AGENT_SERVER_URL", "http://127.0.0.1:1234/");
    Endpoints::reload();
    QCOMPARE(Endpoints::current().agentServer, QStringLiteral("http://127.0.0.1:1234"));
    // Environment changes here are followed by reload before current is read again. This second
    // round checks the built-in defaults and also keeps the changed address from reaching later
    // tests.
    qunsetenv("FG_AGENT_SERVER_URL");
    Endpoints::reload();
    QCOMPARE(Endpoints::current().agentServer, QStringLiteral("http://127.0.0.1:7778"));
    QCOMPARE(Endpoints::current().devTools, QStringLiteral("http://127.0.0.1:9222"));
    // Only the shape is checked, three parts split by dots with fixed lengths. A different key of
    // the same shape would pass, and one with other part lengths needs new numbers here.
    const QStringList parts = Endpoints::current().authAnonKey.split(QLatin1Char('.'));
    QCOMPARE(parts.size(), 3);
    QCOMPARE(parts[0].size(), 36);
    QCOMPARE(parts[1].size(), 66);
    QCOMPARE(parts[2].size(), 43);
    QCOMPARE(Endpoints::current().agentAccountId.size(), 36);
    // An entry pairs a variable name with a pointer to a member of the endpoints object, so the
    // loop covers entries added later without a change here. The variable name is the failure
    // message.
    for (const auto &e : Endpoints::entries())
        QVERIFY2(!(Endpoints::current().*(e.member)).isEmpty(), e.variable);
}

void TestPlatform::pathsFollowHome()
{
    // Must be created before the first call into Paths, because the expected results below lie
    // inside the folder it provides and not in the real home.
    TestHome home;
    QCOMPARE(Paths::home(), home.file(QStringLiteral("home")));
    QCOMPARE(Paths::recordings(), home.file(QStringLiteral("home/Downloads/floop-grip")));
    QCOMPARE(Paths::nimboDir(), home.file(QStringLiteral("home/.nimbo")));
    QCOMPARE(Paths::launchAgentsDir(), home.file(QStringLiteral("home/Library/LaunchAgents")));
    QCOMPARE(Paths::applicationSupport(), home.file(QStringLiteral("data")));
    // The folder must exist once the call returns, and it must be open to its owner only, since
    // 0700 gives group and others nothing.
    const QString tmp = Paths::privateTemp();
    QVERIFY(QFileInfo(tmp).isDir());
    struct stat st {};
    stat(QFile::encodeName(tmp).constData(), &st);
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QVERIFY(Paths::runtimeDir().startsWith(home.file(QStringLiteral("runtime"))));
}

void TestPlatform::aesGcmRoundTripAndTamper()
{
    // The hash turns a text of arbitrary length into exactly 32 bytes, which is the key length
    // AES-256 needs.
    const QByteArray key = Crypto::sha256("key text");
    QCOMPARE(key.size(), 32);
    // This is the published SHA-256 test vector for "abc", so the hash is checked against the
    // standard and not just against itself.
    QCOMPARE(Crypto::sha256("abc").toHex(),
             QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    const auto box = Crypto::sealAesGcm(key, "hello");
    QVERIFY(box);
    // Sealing adds 28 bytes to the plaintext, so five bytes become 33. Code that reads or cuts
    // sealed data relies on this fixed overhead.
    QCOMPARE(box->size(), 5 + 28);
    QCOMPARE(Crypto::openAesGcm(key, *box), std::optional<QByteArray>("hello"));
    QByteArray tampered = *box;
    // One flipped bit is enough: GCM authenticates what it decrypts, so opening must give no value
    // and not a slightly wrong plaintext.
    tampered[14] = char(tampered[14] ^ 1);
    QVERIFY(!Crypto::openAesGcm(key, tampered));
    QVERIFY(!Crypto::openAesGcm(Crypto::sha256("other"), *box));
    // 27 bytes is one less than the overhead alone, so not even an empty plaintext could be
    // inside. The length must be checked before the input is split into its parts.
    QVERIFY(!Crypto::openAesGcm(key, box->left(27)));
}

void TestPlatform::logRedaction()
{
    QStringList lines;
    // The sink goes with the locals it captures, however the test ends.
    const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
    Log::setSink([&](const QString &l) { lines << l; });
    Log::line(QStringLiteral("Comp"), QStringLiteral("hello"));
    // The sink is removed before the checks as well, so log lines written from here on no longer
    // land in the list.
    Log::setSink({});
    QCOMPARE(lines, QStringList{QStringLiteral("[Comp] hello")});
    // User name, password, query and fragment are dropped, and scheme, host and path stay. A
    // signed address carries its signature in the query, which must not end up in a log.
    QCOMPARE(Log::safeUrl(QUrl(QStringLiteral("https://u:p@h.example/a/b?X-Amz-Signature=s#f"))),
             QStringLiteral("https://h.example/a/b"));
    QCOMPARE(Log::secretPrefix(QStringLiteral("abcdefghijkl")), QStringLiteral("abcdefgh..."));
}

// Runs `write` with standard output and standard error sent to two files of the
// test's home and returns what each received.
static QPair<QByteArray, QByteArray> captureConsole(const TestHome &home, const std::function<void()> &write)
{
    const QString outPath = home.file(QStringLiteral("stdout.txt"));
    const QString errPath = home.file(QStringLiteral("stderr.txt"));
    // Text buffered before the redirection would otherwise be written to the capture files and be
    // counted as output of the callback.
    std::fflush(stdout);
    std::fflush(stderr);
    // The copies keep the real console reachable while descriptors 1 and 2 point at the files, and
    // they are what the function restores from at the end.
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    const int out = ::open(QFile::encodeName(outPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    write();
    std::fflush(stderr);
    // Not flushed here: the line must already have left the buffer by itself.
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QPair<QByteArray, QByteArray> seen{read(outPath), read(errPath)};
    // Whatever is still buffered goes to the capture file now, while descriptor 1 leads there.
    // After the restore it would appear on the real console. It comes after the reading, so it
    // cannot make an unflushed line look written.
    std::fflush(stdout);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    // Descriptors 1 and 2 refer to the console on their own again after dup2, so the four helper
    // descriptors can be closed without cutting them off.
    for (int fd : {out, err, savedOut, savedErr})
        ::close(fd);
    return seen;
}

void TestPlatform::logLinesGoToStandardOutput()
{
    TestHome home;
    const auto [out, err] = captureConsole(home, [] {
        Log::line(QStringLiteral("FloopUploader"), QString::fromUtf8("Step 1/4: Creating floop... \u2705"));
    });
    // E2 9C 85 is the UTF-8 form of U+2705, so the comparison covers the encoding as well as the
    // component in brackets and the line end. Standard error must stay empty.
    QCOMPARE(out, QByteArray("[FloopUploader] Step 1/4: Creating floop... \xE2\x9C\x85\n"));
    QCOMPARE(err, QByteArray());
}

void TestPlatform::processRunnerAsyncStartFailureAndSeparateError()
{
    TestHome home;
    // A file without the execute bit fails at once, not after the start time-out.
    const QString plain = home.file(QStringLiteral("plain"));
    QFile f(plain);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The content is a valid script, so the missing execute permission is the only thing that
    // stops it from running.
    f.write("#!/bin/sh\necho hi\n");
    f.close();
    ProcessSpec spec;
    spec.program = plain;
    QElapsedTimer clock;
    clock.start();
    const ProcessResult failed = QCoro::waitFor(ProcessRunner::runAsync(spec));
    QVERIFY(!failed.started);
    QVERIFY(!failed.errorString.isEmpty());
    // The bound is deliberately loose, since it only has to separate an immediate failure from one
    // that sits out a waiting time.
    QVERIFY(clock.elapsed() < 5000);

    // A child that ends at once still gives its status and output.
    spec.program = QStringLiteral("/bin/sh");
    spec.arguments = {QStringLiteral("-c"), QStringLiteral("echo names; echo warning >&2; exit 0")};
    // With merging off, the warning must be missing from output and present in errorOutput. The
    // blocking run gets the same spec afterwards, so both ways of running are held to the same
    // rule.
    spec.mergeErrorOutput = false;
    const ProcessResult apart = QCoro::waitFor(ProcessRunner::runAsync(spec));
    QVERIFY(apart.succeeded());
    QCOMPARE(apart.output, QByteArray("names\n"));
    QCOMPARE(apart.errorOutput, QByteArray("warning\n"));
    QCOMPARE(ProcessRunner::run(spec).output, QByteArray("names\n"));

    // Merged (the default): both streams in the output, and no console warning
    // about reading an error stream that does not exist.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("readAllStandardError")));
    spec.mergeErrorOutput = true;
    spec.arguments = {QStringLiteral("-c"), QStringLiteral("echo names; echo warning >&2")};
    const ProcessResult merged = QCoro::waitFor(ProcessRunner::runAsync(spec));
    QVERIFY(merged.succeeded());
    QVERIFY(merged.output.contains("names") && merged.output.contains("warning"));
    QVERIFY(merged.errorOutput.isEmpty());
    QVERIFY(ProcessRunner::run(spec).output.contains("warning"));
}

void TestPlatform::httpDownloadStreamsToFile()
{
    TestHome home;
    FakeHttpServer server;
    const QByteArray body(300000, 'z');
    server.on("GET", QStringLiteral("/big"), FakeResponse::text(200, body));
    server.on("GET", QStringLiteral("/gone"), FakeResponse::text(404, "gone"));
    const QString file = home.file(QStringLiteral("download"));

    // The limit equals the size of the body, so this also shows that a download exactly as long as
    // its limit is accepted.
    const HttpDownload ok = QCoro::waitFor(Http::download(Http::request(QUrl(server.baseUrl() + "/big")), file, body.size()));
    QVERIFY(ok.complete && ok.hasResponse);
    QCOMPARE(ok.status, 200);
    QCOMPARE(ok.size, body.size());
    // The hash that download reports is compared with one computed from the original bytes, and
    // the saved file is read back separately, since a correct hash does not prove a correct file.
    QCOMPARE(ok.sha256Hex, Crypto::sha256(body).toHex());
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), body);

    const HttpDownload missing = QCoro::waitFor(Http::download(Http::request(QUrl(server.baseUrl() + "/gone")), file, body.size()));
    QVERIFY(missing.hasResponse);
    QCOMPARE(missing.status, 404);

    const HttpDownload refused = QCoro::waitFor(Http::download(
        Http::request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedLocalPort()))), file, body.size()));
    QVERIFY(!refused.hasResponse && !refused.complete);
    QVERIFY(!refused.errorString.isEmpty());

    // The server would answer this address, but the target folder does not exist. The failure to
    // open the file must be reported as such, with an error text and without claiming a response.
    const HttpDownload unwritable = QCoro::waitFor(
        Http::download(Http::request(QUrl(server.baseUrl() + "/big")), home.file(QStringLiteral("no/such/folder/x")), body.size()));
    QVERIFY(!unwritable.complete && !unwritable.hasResponse);
    QVERIFY(!unwritable.errorString.isEmpty());
}

void TestPlatform::httpHoldsAgainstMisbehavingServers_data()
{
    using Mode = MisbehavingHttpServer::Mode;
    // The mode is stored as an int and cast back to the enum in the test, so the enum needs no
    // registration as a test data type.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("answered"); // a whole reply is expected
    const Mode failing[] = {Mode::Drip, Mode::CloseMidBody, Mode::ChunkedNoEnd, Mode::HugeBody,
                            Mode::HugeUnannounced, Mode::GarbageStatus, Mode::DropAfterRequest};
    // Four operations with seven failing modes and one good one give 32 rows. A new operation name
    // also needs a branch in the test, since an unknown one falls through to the upload.
    for (const QString &op : {QStringLiteral("get"), QStringLiteral("post"), QStringLiteral("put"), QStringLiteral("download")}) {
        for (Mode m : failing) {
            QTest::addRow("%s %s", qPrintable(op), qPrintable(MisbehavingHttpServer::modeName(m)))
                << int(m) << op << false;
        }
        // The page is a complete reply with status 200, so at this level it is a success. Whether
        // HTML is what the caller wanted is not decided here.
        QTest::addRow("%s html", qPrintable(op)) << int(Mode::Html) << op << true;
    }
}

// Every kind of bad server ends the call within its total deadline as a
// failure (never a cut-off reply), and the request reached the server once.
void TestPlatform::httpHoldsAgainstMisbehavingServers()
{
    QFETCH(int, mode);
    QFETCH(QString, operation);
    QFETCH(bool, answered);
    TestHome home;
    MisbehavingHttpServer server{MisbehavingHttpServer::Mode(mode)};
    // Idle never trips against the drip: only a total deadline ends it.
    QNetworkRequest request = Http::streamRequest(QUrl(server.baseUrl() + "/op"), 5000, 700);
    bool complete = false;
    int status = 0;
    QString error;
    if (operation == QLatin1String("download")) {
        const HttpDownload d = QCoro::waitFor(Http::download(request, home.file(QStringLiteral("d")), 1024 * 1024));
        complete = d.complete;
        status = d.status;
        error = d.errorString;
    } else {
        HttpReply r;
        if (operation == QLatin1String("get")) {
            r = QCoro::waitFor(Http::get(request));
        } else if (operation == QLatin1String("post")) {
            r = QCoro::waitFor(Http::postJson(request, "{\"refresh_token\":\"r\"}"));
        } else {
            QByteArray bytes(300000, 'p');
            // QBuffer reads from the byte array without owning it, and the upload reads from the
            // buffer. Both outlive the transfer because waitFor returns only when the task is
            // done.
            QBuffer body(&bytes);
            body.open(QIODevice::ReadOnly);
            request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
            r = QCoro::waitFor(Http::sendDevice(request, "PUT", &body));
        }
        complete = r.hasResponse;
        status = r.status;
        error = r.errorString;
        // A partial body must not be handed out with a failure, or a caller that looks at the body
        // first could take a cut-off reply for a whole one.
        if (!r.hasResponse)
            QVERIFY(r.body.isEmpty());
    }
    QCOMPARE(complete, answered);
    if (answered)
        QCOMPARE(status, 200);
    else
        QVERIFY(!error.isEmpty());
    // The drip keeps sending, so the only acceptable end is the time limit, and the message must
    // say so.
    if (MisbehavingHttpServer::Mode(mode) == MisbehavingHttpServer::Mode::Drip)
        QVERIFY2(error.contains(QLatin1String("timed out")), qPrintable(error));
    // Give a resend time to arrive before counting.
    QTest::qWait(100);
    QCOMPARE(server.requestsTo("/op"), 1);
    // The whole upload must have arrived whatever the server did afterwards. Together with the
    // count of one, this shows that the body was sent completely and not a second time.
    if (operation == QLatin1String("put"))
        QCOMPARE(server.requests.first().bodySize, qint64(300000));
}

void TestPlatform::httpCapsAndHeaders()
{
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/big"), FakeResponse::text(200, QByteArray(2000, 'b')));
    FakeResponse tagged = FakeResponse::text(200, "ok");
    tagged.headers = {{"ETag", "\"abc\""}, {"X-Multi", "1"}, {"x-multi", "2"}};
    server.on("PUT", QStringLiteral("/put"), tagged);
    QNetworkRequest capped = Http::request(QUrl(server.baseUrl() + "/big"));
    // The body has 2000 bytes, so this limit is one too small. The result must be a failure with
    // an empty body, not the first 1999 bytes, and a limit of exactly 2000 must pass.
    Http::setMaxBodyBytes(capped, 1999);
    const HttpReply over = QCoro::waitFor(Http::get(capped));
    QVERIFY(!over.hasResponse);
    QVERIFY(over.body.isEmpty());
    Http::setMaxBodyBytes(capped, 2000);
    QCOMPARE(QCoro::waitFor(Http::get(capped)).body.size(), qsizetype(2000));

    // The request keeps the caller's headers and no others of libcurl's making.
    QNetworkRequest put = Http::request(QUrl(server.baseUrl() + "/put"));
    put.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("image/jpeg"));
    const HttpReply r = QCoro::waitFor(Http::send(put, "PUT", "jpeg"));
    QVERIFY(r.isSuccess());
    QCOMPARE(r.header("etag"), QByteArray("\"abc\""));
    // Two header lines whose names differ only in case are joined into one value, in the order
    // they arrived.
    QCOMPARE(r.header("X-Multi"), QByteArray("1, 2"));
    const FakeRequest seen = server.requestsTo(QStringLiteral("/put")).first();
    QCOMPARE(seen.body, QByteArray("jpeg"));
    QCOMPARE(seen.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(seen.header("Content-Length"), QByteArray("4"));
    // libcurl can add "Expect: 100-continue" to an upload by itself, which may hold the body back
    // until the server reacts.
    QVERIFY(seen.header("Expect").isEmpty());

    // A body without a type of the caller's goes without one.
    const HttpReply bare = QCoro::waitFor(Http::send(Http::request(QUrl(server.baseUrl() + "/put")), "PUT", "x"));
    QVERIFY(bare.isSuccess());
    QVERIFY(server.requestsTo(QStringLiteral("/put")).last().header("Content-Type").isEmpty());
}

// A streamed upload may go out on a connection kept from the one before; when
// the server takes it and drops the connection, it is not sent again.
void TestPlatform::httpUploadOnReusedConnectionIsNotResent()
{
    MisbehavingHttpServer server{MisbehavingHttpServer::Mode::DropAfterRequest};
    // Paths listed in proper get exactly these bytes, and other paths get the server's mode. The
    // reply states its length and does not ask to close, so the client may keep the connection for
    // the next request.
    server.proper.insert("/first", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nETag: \"1\"\r\n\r\nok");
    QByteArray bytes(200000, 'p');
    // A new buffer is made for each call because the previous upload has read the old one to its
    // end. The wait is inside the lambda, so the buffer lives as long as the transfer.
    const auto put = [&](const char *path) {
        QBuffer body(&bytes);
        body.open(QIODevice::ReadOnly);
        QNetworkRequest r = Http::request(QUrl(server.baseUrl() + QLatin1String(path)), 3000);
        r.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
        return QCoro::waitFor(Http::sendDevice(r, "PUT", &body));
    };
    QVERIFY(put("/first").isSuccess());
    const HttpReply second = put("/second");
    QVERIFY(!second.hasResponse);
    // Without this pause, a second attempt that was just starting could arrive after the count and
    // go unseen.
    QTest::qWait(100);
    QCOMPARE(server.requestsTo("/first"), 1);
    QCOMPARE(server.requestsTo("/second"), 1);
}

void TestPlatform::httpRefusesHeadersThatSplitLines_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("operation");
    QTest::newRow("CR LF in a token") << QByteArray("Bearer tok\r\nX-Injected: yes") << "post";
    QTest::newRow("bare LF") << QByteArray("tok\nX-Injected: yes") << "get";
    QTest::newRow("bare CR") << QByteArray("tok\rX-Injected: yes") << "get";
    // The length is given because the constructor would otherwise stop at the NUL: three letters,
    // the NUL and four letters make 8 bytes.
    QTest::newRow("NUL") << QByteArray("tok\0rest", 8) << "get";
    QTest::newRow("streamed upload") << QByteArray("tok\r\nX-Injected: yes") << "put";
    QTest::newRow("download") << QByteArray("tok\r\nX-Injected: yes") << "download";
}

// A header value that would end its line is never sent, not even cut.
void TestPlatform::httpRefusesHeadersThatSplitLines()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, operation);
    TestHome home;
    FakeHttpServer server;
    // The path answers the three methods used here with 200, so a request that got out would show
    // up as a response and in the server's list, not as some other failure.
    server.on("GET", QStringLiteral("/echo"), FakeResponse::text(200, "seen"));
    server.on("POST", QStringLiteral("/echo"), FakeResponse::text(200, "seen"));
    server.on("PUT", QStringLiteral("/echo"), FakeResponse::text(200, "seen"));
    QNetworkRequest request = Http::request(QUrl(server.baseUrl() + "/echo"), 3000);
    request.setRawHeader("Authorization", value);
    bool answered = false;
    QString error;
    if (operation == QLatin1String("download")) {
        const HttpDownload d = QCoro::waitFor(Http::download(request, home.file(QStringLiteral("d")), 1024));
        answered = d.hasResponse;
        error = d.errorString;
    } else {
        HttpReply r;
        if (operation == QLatin1String("get")) {
            r = QCoro::waitFor(Http::get(request));
        } else if (operation == QLatin1String("post")) {
            r = QCoro::waitFor(Http::postJson(request, "{}"));
        } else {
            QByteArray bytes(1000, 'p');
            QBuffer body(&bytes);
            body.open(QIODevice::ReadOnly);
            r = QCoro::waitFor(Http::sendDevice(request, "PUT", &body));
        }
        answered = r.hasResponse;
        error = r.errorString;
    }
    QVERIFY(!answered);
    // The message must name the header and the problem, so a caller can find the cause without
    // seeing the value.
    QVERIFY2(error.contains(QLatin1String("Authorization")) && error.contains(QLatin1String("line break")),
             qPrintable(error));
    // The value itself may be a secret: the message never quotes it.
    QVERIFY(!error.contains(QLatin1String("tok")));
    QTest::qWait(100);
    // The refusal has to come before anything is sent. A request with the header left out or
    // shortened would count here too.
    QCOMPARE(server.requests.size(), 0);
}

namespace {
// The location is sent as given, so it may be a full address, a path on the same server, or a
// //host:port form that keeps only the scheme.
FakeResponse redirectTo(int status, const QString &location)
{
    FakeResponse r = FakeResponse::text(status, "");
    r.headers = {{"Location", location.toUtf8()}};
    return r;
}
} // namespace

// Sign-in and refresh bodies follow a 307 or 308 only on the server they were
// sent to; a plain fetch still follows a redirect anywhere (download hosts).
void TestPlatform::httpBodyFollowsRedirectsOnlyWithinItsOrigin()
{
    FakeHttpServer site;
    FakeHttpServer other;
    // The other server is ready to accept the body, so a redirect that is wrongly followed ends in
    // a recorded request and a 200, not in a 404 that might pass for a refusal.
    other.on("POST", QStringLiteral("/steal"), FakeResponse::text(200, "taken"));
    other.on("PUT", QStringLiteral("/steal"), FakeResponse::text(200, "taken"));
    other.on("GET", QStringLiteral("/file"), FakeResponse::text(200, "file"));
    const QString away = other.baseUrl() + QStringLiteral("/steal");
    // 307 and 308 require the client to repeat the method and the body at the new address, which
    // is why they matter here. On the same server that is wanted, and the body is checked at the
    // target.
    site.on("POST", QStringLiteral("/same"), redirectTo(307, QStringLiteral("/target")));
    site.on("POST", QStringLiteral("/target"), FakeResponse::text(200, "ok"));
    site.on("POST", QStringLiteral("/away307"), redirectTo(307, away));
    site.on("POST", QStringLiteral("/away308"), redirectTo(308, away));
    // The same host on another port is another origin.
    site.on("POST", QStringLiteral("/otherport"), redirectTo(307, QStringLiteral("//127.0.0.1:%1/steal").arg(other.port())));
    site.on("PUT", QStringLiteral("/awayput"), redirectTo(307, away));
    site.on("GET", QStringLiteral("/moved"), redirectTo(302, other.baseUrl() + QStringLiteral("/file")));

    const auto post = [&](const char *path) {
        return QCoro::waitFor(
            Http::postJson(Http::request(QUrl(site.baseUrl() + QLatin1String(path)), 3000), "{\"password\":\"pw\"}"));
    };
    const HttpReply same = post("/same");
    QVERIFY(same.isSuccess());
    QCOMPARE(same.body, QByteArray("ok"));
    // value(0) gives an empty request if the list is empty, so a redirect that was not followed
    // fails the comparison and does not crash the test.
    QCOMPARE(site.requestsTo(QStringLiteral("/target")).value(0).body, QByteArray("{\"password\":\"pw\"}"));

    for (const char *path : {"/away307", "/away308", "/otherport"}) {
        const HttpReply r = post(path);
        // The refused redirect is reported as no response, and not as a reply with status 307. The
        // caller sees a failure with a reason it can show.
        QVERIFY2(!r.hasResponse, path);
        QVERIFY2(r.errorString.contains(QLatin1String("redirect"), Qt::CaseInsensitive), qPrintable(r.errorString));
    }
    QByteArray bytes(1000, 'p');
    QBuffer body(&bytes);
    body.open(QIODevice::ReadOnly);
    QNetworkRequest put = Http::request(QUrl(site.baseUrl() + "/awayput"), 3000);
    put.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
    QVERIFY(!QCoro::waitFor(Http::sendDevice(put, "PUT", &body)).hasResponse);

    // A GET carries no body that could end up elsewhere, so it may cross to the other server.
    const HttpReply moved = QCoro::waitFor(Http::get(Http::request(QUrl(site.baseUrl() + "/moved"), 3000)));
    QVERIFY(moved.isSuccess());
    QCOMPARE(moved.body, QByteArray("file"));
    QTest::qWait(100);
    // This single check covers the POST cases and the PUT: the GET for the file must be the only
    // request the other server ever received.
    QCOMPARE(other.requests.size(), 1);
    QCOMPARE(other.requests.first().path, QStringLiteral("/file"));
}

void TestPlatform::httpBodyIsNotReplayedByOddRedirectHeads_data()
{
    // %1 stands for the other origin's address. Each head is one libcurl reads
    // as a redirect there.
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("two Location fields") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: %1\r\nLocation: /target\r\n");
    QTest::newRow("Location then an empty one") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: %1\r\nLocation:\r\n");
    // 300, 306 and 399 are outside the usual redirect codes. A check that lists only 301, 302,
    // 303, 307 and 308 would miss them, although the client library would still go to the
    // Location.
    QTest::newRow("status 300") << QByteArray("HTTP/1.1 300 Multiple Choices\r\nLocation: %1\r\n");
    QTest::newRow("status 306") << QByteArray("HTTP/1.1 306 Switch Proxy\r\nLocation: %1\r\n");
    QTest::newRow("status 399") << QByteArray("HTTP/1.1 399 Odd\r\nLocation: %1\r\n");
    QTest::newRow("two spaces before the status") << QByteArray("HTTP/1.1  307 Temporary Redirect\r\nLocation: %1\r\n");
    QTest::newRow("head ended by a line beginning with CR") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: %1\r\nContent-Length: 0\r\n\rX\r\n");
}

// However a server words a redirect, a body goes to no other origin; a plain
// same-origin 307 still takes it on.
void TestPlatform::httpBodyIsNotReplayedByOddRedirectHeads()
{
    QFETCH(QByteArray, head);
    MisbehavingHttpServer site{MisbehavingHttpServer::Mode::DropAfterRequest};
    MisbehavingHttpServer other{MisbehavingHttpServer::Mode::Html};
    // The address of the other server contains a port known only once it is running, so the
    // placeholder is filled in here and not in the data function.
    QByteArray reply = QByteArray(head).replace("%1", other.baseUrl().toUtf8() + "/steal");
    if (!reply.contains("\r\rX"))
        reply += "Content-Length: 0\r\n\r\n";
    site.proper.insert("/odd", reply);
    site.proper.insert("/same", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n");
    site.proper.insert("/target", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const QByteArray secret = "{\"password\":\"pw\"}";
    const HttpReply odd = QCoro::waitFor(Http::postJson(Http::request(QUrl(site.baseUrl() + "/odd"), 3000), secret));
    QTest::qWait(200);
    // How the odd reply itself is reported is left open, and its error text serves only as the
    // failure message. What counts is that the other server saw no request, even after the pause.
    QVERIFY2(other.requests.isEmpty(), qPrintable(odd.errorString));
    QCOMPARE(site.requestsTo("/odd"), 1);

    const HttpReply same = QCoro::waitFor(Http::postJson(Http::request(QUrl(site.baseUrl() + "/same"), 3000), secret));
    QVERIFY2(same.isSuccess(), qPrintable(same.errorString));
    QCOMPARE(same.body, QByteArray("ok"));
    QCOMPARE(site.requestsTo("/target"), 1);
    for (const auto &r : site.requests)
        if (r.path == "/target") {
            // The count above guarantees that this branch runs once. A redirect followed as a GET,
            // or with its body dropped, would reach the target too but fail on the method or on
            // the 17 bytes of the body.
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.bodySize, secret.size());
        }
}

void TestPlatform::buildTreeIsTakenOnlyWhenItIsTheUsers_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("taken");
    QTest::newRow("the tree itself") << "folder" << true;
    QTest::newRow("in a shared folder with its sticky bit") << "sticky" << true;
    QTest::newRow("tree replaced by a link") << "link" << false;
    QTest::newRow("a link on the way") << "link above" << false;
    QTest::newRow("writable by others") << "others write" << false;
    QTest::newRow("shared folder without its sticky bit") << "open shared" << false;
    QTest::newRow("someone else's") << "stranger" << false;
}

// A binary counts as run from its build tree only when the tree's name still
// leads to the user's own folder: a link (or a folder of someone else's) put
// at a removed tree's name is not taken, even when it leads to the binary.
void TestPlatform::buildTreeIsTakenOnlyWhenItIsTheUsers()
{
    QFETCH(QString, layout);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The temporary folder may itself be reached through a link. Without the resolved path, rows
    // that expect true would fail because of the machine's setup and not because of the layout
    // under test.
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    // If the base is refused already, the layouts built inside it prove nothing, so the row is
    // skipped and not reported as a failure.
    if (!Paths::isOwnTree(base))
        QSKIP("the temporary folder is not on a path of the user's own");
    // Returns a bool because QVERIFY leaves its function with a plain return and so cannot be used
    // in a lambda that gives a value. The caller checks the result.
    const auto makeTree = [](const QString &tree) {
        QDir().mkpath(tree + QStringLiteral("/bin"));
        QFile binary(tree + QStringLiteral("/bin/app"));
        return binary.open(QIODevice::WriteOnly) && binary.write("app") == 3;
    };
    const QString real = base + QStringLiteral("/real");
    QVERIFY(makeTree(real));
    // The layouts "folder", "others write" and "stranger" use this tree directly, and the others
    // point to another path below.
    QString tree = real;
    if (layout == QLatin1String("link")) {
        tree = base + QStringLiteral("/tree");
        QVERIFY(QFile::link(real, tree));
    } else if (layout == QLatin1String("link above")) {
        QVERIFY(QFile::link(base, base + QStringLiteral("/up")));
        // The last folder in this path is a real one, and only "up" before it is a link. It shows
        // that the whole path is examined and not just its end.
        tree = base + QStringLiteral("/up/real");
    } else if (layout == QLatin1String("others write")) {
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0777) == 0);
    } else if (layout == QLatin1String("sticky") || layout == QLatin1String("open shared")) {
        const QString shared = base + QStringLiteral("/shared");
        QVERIFY(QDir().mkpath(shared));
        // The mode is set with chmod because the umask would have taken bits away at creation.
        // With the sticky bit, others may add entries but not rename or remove the user's tree;
        // without it they could put their own in its place.
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), layout == QLatin1String("sticky") ? 01777 : 0777) == 0);
        tree = shared + QStringLiteral("/tree");
        QVERIFY(makeTree(tree));
    } else if (layout == QLatin1String("stranger")) {
        if (::geteuid() != 0)
            QSKIP("handing a folder to another user needs root");
        // Only the top folder changes hands, while bin and the file below stay with the current
        // user. The refusal must therefore come from the owner of the tree folder.
        QVERIFY(::chown(QFile::encodeName(real).constData(), 65534, 65534) == 0);
    }
    // Resolving removes the links: for "link" the tree is base/tree but the binary is
    // base/real/bin/app. The binary does lie where the tree's name leads, so a refusal has to rest
    // on the way there.
    const QString binary = QFileInfo(tree + QStringLiteral("/bin/app")).canonicalFilePath();
    // The resolved path is empty if the file does not exist. Without this check, the rows that
    // expect false could pass for lack of a binary.
    QVERIFY(!binary.isEmpty());
    QCOMPARE(Paths::runsFromTree(tree, binary), taken);
}

// A file download asks for no compression, so a compressed answer lands as
// the bytes sent, never inflated on the way.
void TestPlatform::httpDownloadKeepsWhatWasSentAndItsCap()
{
    TestHome home;
    FakeHttpServer server;
    // qCompress puts a four-byte length before the zlib stream, and mid(4) removes it to leave
    // what HTTP calls deflate. 64 MiB of zeros shrink to well under the 1 MiB cap, while the
    // inflated data would be 64 times over it.
    const QByteArray packed = qCompress(QByteArray(64 * 1024 * 1024, '\0'), 9).mid(4);
    FakeResponse bomb = FakeResponse::text(200, packed);
    bomb.headers = {{"Content-Encoding", "deflate"}};
    server.on("GET", QStringLiteral("/bomb"), bomb);
    const QString file = home.file(QStringLiteral("bomb"));
    const qint64 cap = 1024 * 1024;
    const HttpDownload d = QCoro::waitFor(Http::download(Http::request(QUrl(server.baseUrl() + "/bomb")), file, cap));
    QVERIFY(server.requestsTo(QStringLiteral("/bomb")).value(0).header("Accept-Encoding").isEmpty());
    // The size on disk equals the compressed size, which rules out inflating on the way. The cap
    // is thus measured on the bytes that are actually stored.
    QCOMPARE(QFileInfo(file).size(), packed.size());
    QVERIFY(d.complete);
    QCOMPARE(d.size, packed.size());

    // An announced length over the cap fails before a byte is written; one at
    // the cap is whole.
    server.on("GET", QStringLiteral("/big"), FakeResponse::text(200, QByteArray(cap + 1, 'b')));
    server.on("GET", QStringLiteral("/fits"), FakeResponse::text(200, QByteArray(cap, 'b')));
    const HttpDownload over = QCoro::waitFor(Http::download(Http::request(QUrl(server.baseUrl() + "/big")), file, cap));
    QVERIFY(!over.complete);
    QVERIFY2(over.errorString.contains(QLatin1String("larger")), qPrintable(over.errorString));
    QCOMPARE(over.size, 0);
    // The file still held the earlier download, so a size of 0 shows that its old content was
    // removed and that nothing of the oversized body was written.
    QCOMPARE(QFileInfo(file).size(), 0);
    // The lengths differ by one byte: 1048577 is refused above and 1048576 is accepted here, so
    // the cap is inclusive.
    const HttpDownload fits = QCoro::waitFor(Http::download(Http::request(QUrl(server.baseUrl() + "/fits")), file, cap));
    QVERIFY(fits.complete);
    QCOMPARE(QFileInfo(file).size(), cap);
}

// Starts the tests with a QCoreApplication and no display, which gives the event loop that waitFor
// and qWait need. The moc output is included after it because a class with Q_OBJECT is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
