/*
 * Drives CloseFriendsStep and its RelationshipSheet through simulated clicks and keys, and checks
 * what reaches two local HTTP servers and what the widgets then show. The table-driven tests come
 * first and call the request and reply helpers directly; the later ones build a step in a host
 * window and work on its named child widgets. Around each run, init() gives fresh servers and
 * points the endpoint variables at them, and cleanup() undoes this, so a test registers its own
 * replies and starts with empty request lists. Checks that depend on a reply or a timer poll with
 * the QTRY macros, while checks that nothing happened wait a fixed time first.
 */
#include "AddedPerson.h"
#include "CloseFriendsStep.h"
#include "CompanyResult.h"
#include "EditorialField.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "FriendsRoutes.h"
#include "KeychainHelper.h"
#include "PrimaryButton.h"
#include "Relationship.h"
#include "RelationshipSheet.h"
#include "Settings.h"
#include "TestHome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include "LayoutCheck.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTest>

namespace {
// Two users on purpose: tests wait for exactly two results. The second has an empty full name, so
// its row must fall back to the username, and an avatar address that does not parse as a usable
// picture source.
const QByteArray kUsers = R"({"users":[{"id":"u-1","username":"ada","full_name":"Ada Love Lace","avatar_url":""},)"
                          R"({"id":"u-2","username":"bob","full_name":"","avatar_url":"not a url"}]})";

// Searches the whole subtree, not just direct children, and gives null when no descendant has both
// this type and this object name. The object names used in the tests are therefore something the
// widgets have to keep.
template <typename T> T *child(QWidget *w, const QString &name) { return w->findChild<T *>(name); }

// A body that is not a JSON object comes out as an empty object, so a later value() comparison
// fails with a readable message.
QJsonObject body(const FakeRequest &r) { return QJsonDocument::fromJson(r.body).object(); }

// Mean lightness of a picture's pixels, 0 (black) to 255.
int meanLightness(const QImage &image)
{
    // 64 bits, because a pixel adds up to 255 and a 32-bit sum would overflow above roughly 8.4
    // million pixels.
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += image.pixelColor(x, y).lightness();
    // A null image has no pixels and would divide by zero, so it counts as 0. The division drops
    // the fraction: a sum of 10 over 4 pixels gives 2.
    return image.isNull() ? 0 : int(sum / (qint64(image.width()) * image.height()));
}
} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order they are
// declared. A slot ending in _data is not a test itself; it fills the table for the slot of the
// same name without the suffix.
class TestCloseFriends : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function, and again before each row of a table-driven one, with
    // cleanup() after it.
    void init();
    void cleanup();

    void companyReplies_data();
    void companyReplies();
    void companyUrl_data();
    void companyUrl();
    void addFriendBodies_data();
    void addFriendBodies();
    void chipNamesAndIcons();

    void searchWaitsForAPause();
    void addingAPersonThroughTheSheet();
    void companyLookupFromTheSheet();
    void confirmWithoutTokenSendsNothing();
    void leavingTheStepKeepsTheRequestsGoing();
    void listsAndFieldsStayDarkAndRoomy();

private:
    // The counter that next points to goes up each time the step asks to move on; null means the
    // test does not care.
    CloseFriendsStep *makeStep(QWidget *host, int *next = nullptr);
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_platform;
    std::unique_ptr<FakeHttpServer> m_signalling;
};

// The order matters: home first, then the servers, then the variables that need the servers'
// ports, and last the reload that reads those variables.
void TestCloseFriends::init()
{
    m_home = std::make_unique<TestHome>();
    // Has to follow the new TestHome, so that the keychain contents are read again under this
    // test's home and not carried over from the test before.
    KeychainHelper::reloadFromDisk();
    m_platform = std::make_unique<FakeHttpServer>();
    m_signalling = std::make_unique<FakeHttpServer>();
    qputenv("FG_PLATFORM_API_URL", m_platform->baseUrl().toUtf8());
    qputenv("FG_SIGNALLING_URL", m_signalling->baseUrl().toUtf8());
    // Nothing listens on this port, so a call to the auth service is refused at once instead of
    // reaching a real one.
    qputenv("FG_AUTH_URL", "http://127.0.0.1:" + QByteArray::number(closedLocalPort()));
    // Changing the environment alone is not enough; the endpoints are read again here, after the
    // three variables are set.
    Endpoints::reload();
}

// Takes things down in the reverse of init(): servers before the home. The reload at the end keeps
// Endpoints from holding on to the addresses of servers that no longer exist.
void TestCloseFriends::cleanup()
{
    m_signalling.reset();
    m_platform.reset();
    m_home.reset();
    qunsetenv("FG_PLATFORM_API_URL");
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_AUTH_URL");
    Endpoints::reload();
}

// The ok column tells a reply that could not be understood (no value) from one that was understood
// and holds no companies (an empty list).
void TestCloseFriends::companyReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("empty list") << QByteArray(R"({"companies":[]})") << true << QStringList{};
    QTest::newRow("no companies") << QByteArray(R"({"other":1})") << false << QStringList{};
    QTest::newRow("not json") << QByteArray("<html>") << false << QStringList{};
    QTest::newRow("array on top") << QByteArray("[]") << false << QStringList{};
    // An element that is not an object rejects the whole reply, unlike an object with bad fields,
    // which is only left out, as the next row shows.
    QTest::newRow("element not an object") << QByteArray(R"({"companies":[1]})") << false << QStringList{};
    // Id 2 is a number instead of a string and id "3" has no name, so both are dropped and the
    // other two stay in their order.
    QTest::newRow("drops bad elements")
        << QByteArray(R"({"companies":[{"id":"1","name":"Acme"},{"id":2,"name":"Numeric"},{"id":"3"},)"
                      R"({"id":"4","name":"Fund","type":"fund","created_by_username":"zed","member_count":3}]})")
        << true << QStringList{"Acme", "Fund"};
}

void TestCloseFriends::companyReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QStringList, names);
    const auto parsed = FriendsRoutes::parseCompanies(reply);
    QCOMPARE(parsed.has_value(), ok);
    // For rows that expect no value the comparison above was the whole test. A mismatch has
    // already returned, since QCOMPARE leaves the function when it fails.
    if (!parsed)
        return;
    QStringList got;
    for (const CompanyResult &c : *parsed)
        got << c.name;
    QCOMPARE(got, names);
    // Only the "drops bad elements" row has two names. Its first company gives neither type nor
    // count, which checks the defaults "company" and 0; the second gives a creator and a count of
    // 3, which must come through unchanged.
    if (names.size() == 2) {
        QCOMPARE((*parsed)[0].type, QStringLiteral("company"));
        QCOMPARE((*parsed)[0].memberCount, 0);
        QCOMPARE((*parsed)[1].createdByUsername, QStringLiteral("zed"));
        QCOMPARE((*parsed)[1].memberCount, 3);
    }
    // A count that is not a whole number becomes 0; it is not rounded or cut to 2.
    QCOMPARE(CompanyResult::fromJson(QJsonDocument::fromJson(R"({"id":"1","name":"A","member_count":2.5})").object())->memberCount, 0);
}

void TestCloseFriends::companyUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("rawQuery");
    // Blanks at both ends go, tabs included, before the text is put into the query.
    QTest::newRow("trimmed") << " \tAcme  " << "company" << "q=Acme&type=company";
    // The space inside the name stays and is written as %20, not as a plus sign.
    QTest::newRow("space encoded") << "Big Co" << "fund" << "q=Big%20Co&type=fund";
    // A name cannot add or change parameters.
    QTest::newRow("reserved characters") << "A&type=fund" << "company" << "q=A%26type%3Dfund&type=company";
}

void TestCloseFriends::companyUrl()
{
    QFETCH(QString, text);
    QFETCH(QString, type);
    QFETCH(QString, rawQuery);
    const QUrl url = FriendsRoutes::companiesUrl(text, type);
    QCOMPARE(url.path(), QStringLiteral("/friends/companies"));
    // Compared in encoded form on purpose. Decoded, the %26 of a name would read as a plain & and
    // look the same as a parameter separator.
    QCOMPARE(url.query(QUrl::FullyEncoded), rawQuery);
}

void TestCloseFriends::addFriendBodies_data()
{
    QTest::addColumn<QString>("relationship");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("close friend ignores company") << "close_friend" << "Acme"
                                                  << QByteArray(R"({"friend_id":"u-1","relationship":"close_friend","username":"me"})");
    // The leading space is kept here, although the lookup address trims the same kind of text.
    QTest::newRow("coworker carries company as typed")
        << "coworker" << " Acme" << QByteArray(R"({"friend_id":"u-1","relationship":"coworker","username":"me","company_name":" Acme"})");
    // With a single character the company_name key is missing altogether; it is not sent as an
    // empty string.
    QTest::newRow("one character is never sent") << "investor" << "A"
                                                 << QByteArray(R"({"friend_id":"u-1","relationship":"investor","username":"me"})");
}

void TestCloseFriends::addFriendBodies()
{
    QFETCH(QString, relationship);
    QFETCH(QString, company);
    QFETCH(QByteArray, expected);
    // Compared as objects, so key order and spacing do not matter, but a missing, extra or
    // different field still fails.
    QCOMPARE(QJsonDocument::fromJson(FriendsRoutes::addFriendBody(QStringLiteral("u-1"), relationship, QStringLiteral("me"), company)).object(),
             QJsonDocument::fromJson(expected).object());
}

void TestCloseFriends::chipNamesAndIcons()
{
    AddedPerson p;
    p.username = QStringLiteral("ada");
    // With no name set, the chip falls back to the username with an @ in front.
    QCOMPARE(p.chipName(), QStringLiteral("@ada"));
    // The chip shows the first word only; leading and doubled spaces do not produce an empty one.
    p.name = QStringLiteral("  Ada  Lovelace");
    QCOMPARE(p.chipName(), QStringLiteral("Ada"));
    // A name of blanks has no first word, and then comes back as it is. It does not fall back to
    // @ada, because the name is not empty.
    p.name = QStringLiteral("   ");
    QCOMPARE(p.chipName(), QStringLiteral("   "));
    const QSet<QString> picked{QStringLiteral("investor"), QStringLiteral("close_friend")};
    // A QSet has no order of its own, so the icons follow the table in Relationship::all():
    // close_friend is entry 0 and investor entry 4, whichever was picked first.
    QCOMPARE(Relationship::icons(picked), Relationship::all()[0].icon + Relationship::all()[4].icon);
    // One relationship that needs an organisation is enough for the whole selection.
    QVERIFY(Relationship::needsOrganisation(picked));
    QVERIFY(!Relationship::needsOrganisation({QStringLiteral("ride_or_die")}));
}

// The view at its real size: nothing cut, nothing overlapping; a picture goes to
// the test's own temporary folder.
static void checkLayout(QWidget *host, const QString &name)
{
    // Lets pending layout and show events finish; sizes measured before that may be out of date.
    QCoreApplication::processEvents();
    const QStringList problems = LayoutCheck::problems(host);
    // Saved before the verdict, so that a failed check leaves a picture to look at.
    LayoutCheck::savePicture(host, name);
    // A failure here returns from this helper only. The test is marked as failed, but the calling
    // function goes on with its next line.
    QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
}

// The step and its account are both children of the host, so a host on the test's stack deletes
// them when it goes out of scope. The lambda keeps the bare next pointer, which must live as long
// as the step can call it.
CloseFriendsStep *TestCloseFriends::makeStep(QWidget *host, int *next)
{
    host->resize(520, 720);
    // Without this the host would not paint its palette colour, and grabbed pictures would not
    // have the dark ground the step is meant to sit on.
    host->setAutoFillBackground(true);
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, QColor(12, 12, 14));
    host->setPalette(pal);
    auto *step = new CloseFriendsStep(*new FloopAccount(host), [next] {
        if (next)
            ++*next;
    }, host);
    // Centres the step across the host: 520 - 432 leaves 88, so 44 on each side.
    step->setGeometry(44, 80, 432, 600);
    // isVisible() stays false for a child until its window is shown, so the visibility checks in
    // the tests rely on this.
    host->show();
    return step;
}

void TestCloseFriends::searchWaitsForAPause()
{
    m_platform->on("GET", QStringLiteral("/user/search"), FakeResponse::json(200, kUsers));
    QWidget host;
    int next = 0;
    CloseFriendsStep *step = makeStep(&host, &next);
    QCOMPARE(child<PrimaryButton>(step, QStringLiteral("continueButton"))->text(), QStringLiteral("CONTINUE"));
    QVERIFY(child<QWidget>(step, QStringLiteral("skipButton"))->isVisible());
    QVERIFY(!child<QWidget>(step, QStringLiteral("count"))->isVisible());

    auto *field = child<EditorialField>(step, QStringLiteral("searchField"))->input();
    QTest::keyClicks(field, QStringLiteral("a"));
    // Waits out the search delay with 150 ms to spare, so the empty request list below means one
    // character starts no search, not that the search is still to come.
    QTest::qWait(CloseFriendsStep::searchDelayMs + 150);
    QVERIFY(m_platform->requests.isEmpty());
    // Typed without a pause, so the two keys must lead to one request carrying the full text
    // "ada", not one for "ad" and another for "ada".
    QTest::keyClicks(field, QStringLiteral("da"));
    QTRY_COMPARE(step->results().size(), 2);
    QCOMPARE(m_platform->requests.size(), 1);
    QCOMPARE(m_platform->requests[0].query.queryItemValue(QStringLiteral("q")), QStringLiteral("ada"));
    // This user's full name is empty, so the title is the bare username, without the @ that chips
    // and the sheet title use.
    QCOMPARE(child<QLabel>(child<QWidget>(step, QStringLiteral("result_u-2")), QStringLiteral("title"))->text(),
             QStringLiteral("bob"));
    QCOMPARE(child<QLabel>(child<QWidget>(step, QStringLiteral("result_u-1")), QStringLiteral("badge"))->text(),
             QStringLiteral("ADD"));

    // Clearing down to one character empties the list after the pause.
    QTest::keyClick(field, Qt::Key_Backspace);
    // The second Backspace takes "ad" to "a", which is too short to search. The list empties, and
    // the request count checked below stays at 1.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTRY_VERIFY(step->results().isEmpty());
    QCOMPARE(m_platform->requests.size(), 1);

    QTest::mouseClick(child<QPushButton>(step, QStringLiteral("skipButton")), Qt::LeftButton);
    QCOMPARE(next, 1);
}

// Goes through one person from search to chip, then edits the same person. The sheet and confirm
// pointers are used again for the edit, so the step has to keep one sheet instead of building a
// new one for each opening.
void TestCloseFriends::addingAPersonThroughTheSheet()
{
    // The token ends up in the Authorization header and the username in each record's body; both
    // must be stored before CONFIRM is pressed.
    KeychainHelper::set(QStringLiteral("tok-1"), KeychainHelper::accessTokenKey);
    Settings::setValue(FloopAccount::usernameKey, QStringLiteral("me"));
    m_platform->on("GET", QStringLiteral("/user/search"), FakeResponse::json(200, kUsers));
    m_platform->on("POST", QStringLiteral("/user/follow"), FakeResponse::json(200, QByteArray("{}")));
    // The relationship records fail with a 500 on purpose: the sheet must still close and the
    // person must still count as added.
    m_signalling->on("POST", QStringLiteral("/friends/add"), FakeResponse::json(500, QByteArray("{}")));
    QWidget host;
    CloseFriendsStep *step = makeStep(&host);
    QTest::keyClicks(child<EditorialField>(step, QStringLiteral("searchField"))->input(), QStringLiteral("ada"));
    QTRY_COMPARE(step->results().size(), 2);

    QTest::mouseClick(child<QWidget>(step, QStringLiteral("result_u-1")), Qt::LeftButton);
    RelationshipSheet *sheet = step->sheet();
    QVERIFY(sheet && sheet->isVisible());
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("How do you know Ada Love Lace?"));
    auto *confirm = child<QAbstractButton>(sheet, QStringLiteral("confirmButton"));
    QVERIFY(!confirm->isEnabled());
    QVERIFY(!child<QWidget>(sheet, QStringLiteral("companyLabel"))->isVisible());
    // Ticked in the opposite order to the table, so the check on the sent records further down can
    // tell table order from click order.
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("rel_ride_or_die")), Qt::LeftButton);
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("rel_close_friend")), Qt::LeftButton);
    QVERIFY(confirm->isEnabled());
    checkLayout(&host, QStringLiteral("onboarding-sheet"));
    // The heart is drawn in colour (the colour emoji font), not as a white text heart.
    const QImage heart = child<QWidget>(sheet, QStringLiteral("rel_close_friend"))->grab().toImage();
    // Looks for one clearly red pixel in the left 50 columns, where the icon is. White text fails
    // the test because its green and blue are as high as its red.
    bool red = false;
    for (int y = 0; y < heart.height() && !red; ++y)
        for (int x = 0; x < qMin(50, heart.width()) && !red; ++x) {
            const QColor c = heart.pixelColor(x, y);
            red = c.red() > 170 && c.green() < 100 && c.blue() < 100;
        }
    QVERIFY(red);
    QTest::mouseClick(confirm, Qt::LeftButton);
    // The picker closes only after the click's requests have been dealt with, so this wait is also
    // what makes the request counts below final.
    QTRY_VERIFY(!step->showRelationshipPicker());
    QVERIFY(!sheet->isVisible());

    // One follow, then one record per relationship, in table order, with the token.
    QCOMPARE(m_platform->requestsTo(QStringLiteral("/user/follow")).size(), 1);
    const auto adds = m_signalling->requestsTo(QStringLiteral("/friends/add"));
    QCOMPARE(adds.size(), 2);
    QCOMPARE(body(adds[0]).value(QStringLiteral("relationship")).toString(), QStringLiteral("close_friend"));
    QCOMPARE(body(adds[1]).value(QStringLiteral("relationship")).toString(), QStringLiteral("ride_or_die"));
    QCOMPARE(body(adds[0]).value(QStringLiteral("username")).toString(), QStringLiteral("me"));
    QCOMPARE(adds[0].header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(!body(adds[0]).contains(QStringLiteral("company_name")));

    QCOMPARE(step->addedPeople().size(), 1);
    QCOMPARE(child<QLabel>(step, QStringLiteral("count"))->text(), QStringLiteral("ADDED 1 OF 5"));
    QCOMPARE(child<PrimaryButton>(step, QStringLiteral("continueButton"))->text(), QStringLiteral("CONTINUE \u00B7 1 ADDED"));
    QVERIFY(!child<QWidget>(step, QStringLiteral("skipButton"))->isVisible());
    auto *chip = child<QWidget>(step, QStringLiteral("chip_u-1"));
    // "Ada Love Lace" is cut to its first word on the chip.
    QCOMPARE(child<QLabel>(chip, QStringLiteral("chipName"))->text(), QStringLiteral("Ada"));
    QCOMPARE(child<QLabel>(chip, QStringLiteral("chipIcons"))->text(),
             Relationship::all()[0].icon + Relationship::all()[1].icon);
    QCOMPARE(child<QLabel>(child<QWidget>(step, QStringLiteral("result_u-1")), QStringLiteral("badge"))->text(),
             QStringLiteral("EDIT"));
    checkLayout(&host, QStringLiteral("onboarding-circle"));

    // Editing starts from nothing and replaces the relationships.
    m_signalling->on("GET", QStringLiteral("/friends/companies"), FakeResponse::json(200, QByteArray(R"({"companies":[]})")));
    // The row now reads EDIT, but a click on it opens the same sheet.
    QTest::mouseClick(child<QWidget>(step, QStringLiteral("result_u-1")), Qt::LeftButton);
    QVERIFY(step->selectedRelationships().isEmpty());
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("rel_coworker")), Qt::LeftButton);
    QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("companyField")), QStringLiteral("Acme"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_VERIFY(!step->showRelationshipPicker());
    const auto later = m_signalling->requestsTo(QStringLiteral("/friends/add"));
    // The server's list keeps growing during a test: two records from the first round and one for
    // coworker, which is why the new one is at index 2.
    QCOMPARE(later.size(), 3);
    QCOMPARE(body(later[2]).value(QStringLiteral("company_name")).toString(), QStringLiteral("Acme"));
    // Still one person: the edit replaces the entry with the same id and does not add a second.
    QCOMPARE(step->addedPeople().size(), 1);
    QCOMPARE(step->addedPeople()[0].relationships, QSet<QString>{QStringLiteral("coworker")});
    QCOMPARE(step->addedPeople()[0].company, std::optional<QString>(QStringLiteral("Acme")));
}

void TestCloseFriends::companyLookupFromTheSheet()
{
    m_signalling->on("GET", QStringLiteral("/friends/companies"),
                     FakeResponse::json(200, QByteArray(R"({"companies":[{"id":"c1","name":"Acme Ventures","created_by_username":"zed"},
                         {"id":"c2","name":"Acme Capital Partners of the Greater Metropolitan Area","created_by_username":"a_really_long_username"},
                         {"id":"c3","name":"\u05e9\u05dc\u05d5\u05dd Ventures","created_by_username":"rtl"},
                         {"id":"c4","name":"Acme \ud83d\ude80 Rockets","created_by_username":"moon"},
                         {"id":"c5","name":"Acme Five","created_by_username":"five"}]})")));
    QWidget host;
    CloseFriendsStep *step = makeStep(&host);
    FloopUserResult user;
    user.id = QStringLiteral("u-9");
    user.username = QStringLiteral("nofull");
    // Opens the sheet directly, without a search. The user has no full name, so the title uses the
    // username with an @.
    step->pressResult(user);
    RelationshipSheet *sheet = step->sheet();
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("How do you know @nofull?"));
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("rel_investor")), Qt::LeftButton);
    QCOMPARE(child<QLabel>(sheet, QStringLiteral("companyLabel"))->text(), QStringLiteral("FUND"));
    auto *field = child<QLineEdit>(sheet, QStringLiteral("companyField"));
    QCOMPARE(field->placeholderText(), QStringLiteral("e.g. Sequoia Capital"));
    auto *confirm = child<QAbstractButton>(sheet, QStringLiteral("confirmButton"));
    // One character is too short both to confirm and to look up.
    QTest::keyClicks(field, QStringLiteral("A"));
    QVERIFY(!confirm->isEnabled());
    QTest::qWait(100);
    QVERIFY(m_signalling->requests.isEmpty());
    QTest::keyClicks(field, QStringLiteral("c"));
    // The second character enables CONFIRM at once, without waiting for the lookup to answer.
    QVERIFY(confirm->isEnabled());
    QTRY_COMPARE(step->companyResults().size(), 5);
    QCOMPARE(m_signalling->requests[0].query.queryItemValue(QStringLiteral("q")), QStringLiteral("Ac"));
    // The type comes from the ticked relationship: investor asks for funds.
    QCOMPARE(m_signalling->requests[0].query.queryItemValue(QStringLiteral("type")), QStringLiteral("fund"));
    // Five company rows under five relationships: the sheet scrolls, nothing overlaps,
    // and CONFIRM stays whole at the bottom.
    QCoreApplication::processEvents();
    checkLayout(&host, QStringLiteral("onboarding-sheet-company"));
    // The button's geometry is relative to its parent, so it is moved by the parent's offset
    // within the panel before the two rectangles are compared.
    QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("sheetPanel"))->rect().contains(
        confirm->geometry().translated(confirm->parentWidget()->mapTo(sheet->findChild<QWidget *>(QStringLiteral("sheetPanel")), QPoint(0, 0)))));

    // Picking a row fills the field and looks the name up.
    sheet->findChild<QScrollArea *>(QStringLiteral("sheetScroll"))->ensureWidgetVisible(child<QWidget>(sheet, QStringLiteral("company_c1")));
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("company_c1")), Qt::LeftButton);
    QCOMPARE(field->text(), QStringLiteral("Acme Ventures"));
    // Filling the field counts as a change of text, so a second lookup goes out, this time with
    // the full name.
    QTRY_COMPARE(m_signalling->requests.size(), 2);
    QCOMPARE(m_signalling->requests[1].query.queryItemValue(QStringLiteral("q")), QStringLiteral("Acme Ventures"));

    // A failed lookup leaves the list; one trimmed character empties it.
    m_signalling->on("GET", QStringLiteral("/friends/companies"), FakeResponse::json(200, QByteArray(R"({"nope":1})")));
    step->setCompanyQuery(QStringLiteral("Acme"));
    QTRY_COMPARE(m_signalling->requests.size(), 3);
    // The request is counted when it reaches the server, which is before the step has seen the
    // reply. The short wait gives the reply time to arrive, so the unchanged list really is the
    // result of it.
    QTest::qWait(50);
    QCOMPARE(step->companyResults().size(), 5);
    step->setCompanyQuery(QStringLiteral(" x "));
    // Checked without polling: " x " trims to one character, and the list has to be empty as soon
    // as the call returns.
    QVERIFY(step->companyResults().isEmpty());

    // Escape closes the sheet and keeps the ticks.
    sheet->setFocus();
    QTest::keyClick(sheet, Qt::Key_Escape);
    QVERIFY(!step->showRelationshipPicker());
    QVERIFY(step->selectedRelationships().contains(QStringLiteral("investor")));
}

// No token is stored in this test. CONFIRM is pressed with a valid selection, and the sheet must
// stay open with neither server contacted, not even for the follow.
void TestCloseFriends::confirmWithoutTokenSendsNothing()
{
    QWidget host;
    CloseFriendsStep *step = makeStep(&host);
    FloopUserResult user;
    user.id = QStringLiteral("u-1");
    user.username = QStringLiteral("ada");
    step->pressResult(user);
    step->toggleRelationship(QStringLiteral("close_friend"));
    QTest::mouseClick(child<QAbstractButton>(step->sheet(), QStringLiteral("confirmButton")), Qt::LeftButton);
    // Gives a request time to show up, so that the empty lists below mean something.
    QTest::qWait(100);
    QVERIFY(step->showRelationshipPicker());
    QVERIFY(m_platform->requests.isEmpty());
    QVERIFY(m_signalling->requests.isEmpty());
}

// CONFIRM's requests run to their end even when the user leaves the step while
// they are under way.
void TestCloseFriends::leavingTheStepKeepsTheRequestsGoing()
{
    KeychainHelper::set(QStringLiteral("tok-1"), KeychainHelper::accessTokenKey);
    Settings::setValue(FloopAccount::usernameKey, QStringLiteral("me"));
    FakeResponse slowFollow = FakeResponse::json(200, QByteArray("{}"));
    // Holds the follow reply back long enough for the step to be deleted while the request is
    // still open.
    slowFollow.delayMs = 200;
    m_platform->on("POST", QStringLiteral("/user/follow"), slowFollow);
    m_signalling->on("POST", QStringLiteral("/friends/add"), FakeResponse::json(200, QByteArray("{}")));
    QWidget host;
    // A QPointer turns null when the step is deleted. The host, and with it the account it owns,
    // stays alive until the test ends.
    QPointer<CloseFriendsStep> step = makeStep(&host);
    FloopUserResult user;
    user.id = QStringLiteral("u-1");
    user.username = QStringLiteral("ada");
    step->pressResult(user);
    step->toggleRelationship(QStringLiteral("close_friend"));
    step->toggleRelationship(QStringLiteral("significant_other"));
    step->toggleRelationship(QStringLiteral("ride_or_die"));
    step->confirmAdd();
    // The follow must have reached the server before the step goes, or the test would not cover a
    // request under way.
    QVERIFY(m_platform->waitForRequests(1));
    // Deleting a child takes it out of its parent, so the host does not delete it a second time.
    delete step.data();
    QTRY_COMPARE(m_signalling->requestsTo(QStringLiteral("/friends/add")).size(), 3);
    // Reaching three is not enough; the extra wait shows that no record is sent twice.
    QTest::qWait(100);
    QCOMPARE(m_signalling->requestsTo(QStringLiteral("/friends/add")).size(), 3);
}


void TestCloseFriends::listsAndFieldsStayDarkAndRoomy()
{
    QByteArray users = R"({"users":[)";
    // Builds the array by hand: %1 is the comma before each element but the first, %2 the number
    // and %3 a long surname for the fourth user only. For i = 2 the element starts with a comma
    // and has id u-2, username user2 and full name "Person 2".
    for (int i = 1; i <= 5; ++i)
        users += QStringLiteral(R"(%1{"id":"u-%2","username":"user%2","full_name":"Person %2%3","avatar_url":""})")
                     .arg(i > 1 ? QStringLiteral(",") : QString())
                     .arg(i)
                     .arg(i == 4 ? QStringLiteral(" Maximiliana Wolkenstein-Oberhausen-Lichtenberg") : QString())
                     .toUtf8();
    users += "]}";
    m_platform->on("GET", QStringLiteral("/user/search"), FakeResponse::json(200, users));
    // Hosted as the onboarding window hosts its steps: centred between two
    // stretches, at the height the step asks for.
    QWidget host;
    host.resize(520, 720);
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, QColor(12, 12, 14));
    host.setPalette(pal);
    auto *column = new QVBoxLayout(&host);
    column->addStretch(1);
    auto *step = new CloseFriendsStep(*new FloopAccount(&host), [] {}, &host);
    step->setMaximumWidth(440); // as wide as the onboarding lets a step be
    column->addWidget(step);
    column->addStretch(1);
    host.show();
    QTest::keyClicks(child<EditorialField>(step, QStringLiteral("searchField"))->input(), QStringLiteral("per"));
    QTRY_COMPARE(step->results().size(), 5);
    QCoreApplication::processEvents();

    // The list takes the height it is allowed (150) rather than a row and a half,
    // and its scroll bar is the dark one, not a light native bar over ADD.
    auto *results = child<QScrollArea>(step, QStringLiteral("results"));
    QVERIFY2(results->height() >= 150, qPrintable(QString::number(results->height())));
    QScrollBar *bar = results->verticalScrollBar();
    QVERIFY(bar->isVisible());
    // Grabbed from the host, not from the bar, so the picture shows the bar over whatever is
    // painted behind it.
    const QImage barPicture = host.grab(QRect(bar->mapTo(&host, QPoint(0, 0)), bar->size())).toImage();
    QVERIFY2(meanLightness(barPicture) < 90, qPrintable(QString::number(meanLightness(barPicture))));
    checkLayout(&host, QStringLiteral("onboarding-circle-five"));
    // Every ADD pill whole beside the scroll bar, a long name cut instead.
    for (QWidget *badge : results->widget()->findChildren<QWidget *>(QStringLiteral("badge"))) {
        // QRect::right() is left + width - 1, so strictly less than the viewport width means fully
        // inside: in a viewport 400 wide, a badge 60 wide at x = 340 ends at 399 and is whole.
        const QRect inViewport(badge->mapTo(results->viewport(), QPoint(0, 0)), badge->size());
        QVERIFY2(inViewport.right() < results->viewport()->width(),
                 qPrintable(QStringLiteral("badge ends at %1, viewport %2 wide").arg(inViewport.right())
                                .arg(results->viewport()->width())));
    }

    // The company field keeps its dark ground with light text inside the scrolling sheet.
    step->pressResult(step->results().first());
    RelationshipSheet *sheet = step->sheet();
    QTest::mouseClick(child<QWidget>(sheet, QStringLiteral("rel_coworker")), Qt::LeftButton);
    auto *field = child<QLineEdit>(sheet, QStringLiteral("companyField"));
    // Wide letters with many strokes, so the text leaves enough light pixels to count.
    QTest::keyClicks(field, QStringLiteral("WWWW"));
    QCoreApplication::processEvents();
    const QImage picture = sheet->window()->grab(QRect(field->mapTo(sheet->window(), QPoint(0, 0)), field->size())).toImage();
    LayoutCheck::savePicture(field, QStringLiteral("company-field"));
    QVERIFY2(meanLightness(picture) < 90, qPrintable(QString::number(meanLightness(picture))));
    // The mean alone would also pass for dark text on a dark ground. Counting pixels lighter than
    // 170 shows that the text can be seen; each comparison adds 0 or 1.
    int light = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            light += picture.pixelColor(x, y).lightness() > 170;
    QVERIFY2(light > 20, qPrintable(QString::number(light)));
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestCloseFriends)
#include "tst_closefriends.moc"
