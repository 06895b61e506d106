/*
 * Exercises the sign-in screen the way a user would: it types into named child widgets, clicks
 * them, and checks the resulting mode, texts and HTTP request bodies. Two local fake servers, one
 * for authentication and one for the platform API, are reached through environment variables that
 * are set before the endpoints are reloaded. Replies arrive through the event loop, so results
 * that depend on the network are polled rather than read at once. Table-driven tests cover the
 * phone rules and country search, and several tests also check the layout and save a picture of
 * the widget.
 */
#include "ConnectStep.h"
#include "CountryCode.h"
#include "CountryPickerView.h"
#include "EditorialField.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "KeychainHelper.h"
#include "PrimaryButton.h"
#include "TestHome.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include "LayoutCheck.h"

#include <QTest>

namespace {
// Reply to a successful code check or password sign-in. It carries the tokens but no user details,
// which come from a separate GET /user request to the platform server.
const QByteArray kSession = R"({"access_token":"acc-new","refresh_token":"ref-new","expires_in":3600,"token_type":"bearer"})";
// The two raw strings join into one JSON object, with the split just after the full_name entry.
// The username here is what signInByEmailCode expects to find in the account afterwards.
const QByteArray kProfile = R"({"status":"success","user":{"userid":"u-1","username":"coder7","full_name":"Ada Coder",)"
                            R"("avatar_url":"","bio":""},"follower_count":1,"following_count":2})";

// Searches all descendants, not just direct children, and returns null when none has both this
// object name and this type. The object names set by the widgets are therefore part of what these
// tests rely on, and renaming one means changing it here too.
template <typename T> T *child(QWidget *w, const char *name) { return w->findChild<T *>(QString::fromLatin1(name)); }

// Reduces the countries to their names in list order, so that a comparison checks both which
// entries matched and how they are sorted.
QStringList names(const QList<CountryCode> &list)
{
    QStringList out;
    for (const CountryCode &c : list)
        out << c.name();
    return out;
}
} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data supplies the rows
// for the slot of the same name, while init and cleanup run around each test and, for table-driven
// tests, around each row.
class TestConnectStep : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void phoneRules_data();
    void phoneRules();
    void countryTable();
    void pickerFilter_data();
    void pickerFilter();
    void pickerChoosesAndCloses();

    void signInByEmailCode();
    void signInByPhoneCodeWithCountry();
    void refusedCodeStaysAndShowsMessage();
    void passwordSignInNeedsProfile();
    void modeLinkAndResend();
    void renderModes();
    void longEmailOnTheCodeScreen();

private:
    // These three are rebuilt in init and released in cleanup, so canned responses and recorded
    // requests from one test never reach the next.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_auth;
    std::unique_ptr<FakeHttpServer> m_platform;
};

// The order matters: the keychain helper rereads its state once the new TestHome exists, and the
// servers must exist before their base URLs can be exported. Endpoints are reloaded last, after
// both variables are set.
void TestConnectStep::init()
{
    m_home = std::make_unique<TestHome>();
    KeychainHelper::reloadFromDisk();
    m_auth = std::make_unique<FakeHttpServer>();
    m_platform = std::make_unique<FakeHttpServer>();
    qputenv("FG_AUTH_URL", m_auth->baseUrl().toUtf8());
    qputenv("FG_PLATFORM_API_URL", m_platform->baseUrl().toUtf8());
    Endpoints::reload();
}

// Undoes init. The variables are removed before the final reload, so that the endpoints do not go
// on pointing at servers that have already been destroyed.
void TestConnectStep::cleanup()
{
    m_platform.reset();
    m_auth.reset();
    m_home.reset();
    qunsetenv("FG_AUTH_URL");
    qunsetenv("FG_PLATFORM_API_URL");
    Endpoints::reload();
}

// The country column holds a raw value for CountryCode::fromRawValue. The number column is left
// empty in rows that are not phone entries, because it is not compared there.
void TestConnectStep::phoneRules_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("country");
    QTest::addColumn<bool>("phone");
    QTest::addColumn<QString>("number");
    QTest::newRow("us national") << "555 000 0000" << "us" << true << "+15550000000";
    // Only the punctuation is dropped. The national 0 stays, so (020) 555-000 becomes 020555000
    // and, behind the UK code 44, +44020555000.
    QTest::newRow("uk keeps leading 0") << "(020) 555-000" << "gb" << true << "+44020555000";
    // A leading plus wins over the selected country: with the US selected the result is +44207946,
    // without an extra 1 in front.
    QTest::newRow("international entry keeps its own code") << "+44 20 7946" << "us" << true << "+44207946";
    QTest::newRow("letter makes an e-mail") << "555a" << "us" << false << "";
    QTest::newRow("at sign") << "me@x.io" << "us" << false << "";
    QTest::newRow("spaces only") << "   " << "us" << false << "";
    QTest::newRow("empty") << "" << "us" << false << "";
    // Tabs at the ends are trimmed before the characters are judged, whereas a tab between digits,
    // as in the next row, makes the entry not a phone number.
    QTest::newRow("trimmed tabs") << "\t555 1234\t" << "in_" << true << "+915551234";
    QTest::newRow("inner tab is not a phone character") << "555\t1234" << "us" << false << "";
    QTest::newRow("dot") << "555.1234" << "us" << false << "";
}

void TestConnectStep::phoneRules()
{
    QFETCH(QString, entry);
    QFETCH(QString, country);
    QFETCH(bool, phone);
    QFETCH(QString, number);
    QCOMPARE(ConnectStep::isPhoneEntry(entry), phone);
    // The number is asked for only when the entry counts as a phone number. The country lookup is
    // dereferenced directly, so a new phone row must use a raw value that exists in the table.
    if (phone)
        QCOMPARE(ConnectStep::phoneNumber(entry, *CountryCode::fromRawValue(country)), number);
}

void TestConnectStep::countryTable()
{
    // Pinning the size together with the first and last names catches an entry that is added, lost
    // or moved at either end of the table.
    const auto &all = CountryCode::allCases();
    QCOMPARE(all.size(), 20);
    QCOMPARE(all.first().name(), QStringLiteral("United States"));
    QCOMPARE(all.last().name(), QStringLiteral("Egypt"));
    // The raw value for India ends in an underscore and is matched exactly, so neither "in" nor
    // "IN" finds a country.
    QCOMPARE(CountryCode::fromRawValue(QStringLiteral("in_"))->name(), QStringLiteral("India"));
    QCOMPARE(CountryCode::fromRawValue(QStringLiteral("in_"))->flag(), QString::fromUtf8("\xF0\x9F\x87\xAE\xF0\x9F\x87\xB3"));
    QVERIFY(!CountryCode::fromRawValue(QStringLiteral("in")));
    QVERIFY(!CountryCode::fromRawValue(QStringLiteral("IN")));
    QCOMPARE(CountryCode::us().flag().toUtf8(), QByteArray("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"));
    QCOMPARE(CountryCode::fromRawValue(QStringLiteral("bd"))->dialCode(), QStringLiteral("880"));
    QCOMPARE(CountryCode::fromRawValue(QStringLiteral("ca"))->dialCode(), QStringLiteral("1"));
    // A flag is a pair of characters that take four bytes each in UTF-8, hence 8 bytes. A flag
    // built from a single character or from plain letters would fail here.
    for (const CountryCode &c : all)
        QCOMPARE(c.flag().toUtf8().size(), 8);
}

void TestConnectStep::pickerFilter_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("expected");
    const QStringList usUk{QStringLiteral("United States"), QStringLiteral("United Kingdom")};
    // Matching ignores case and keeps the table order, so United States comes before United
    // Kingdom for both spellings of the search.
    QTest::newRow("uni") << "uni" << usUk;
    QTest::newRow("UNI") << "UNI" << usUk;
    QTest::newRow("south") << "south" << QStringList{"South Korea", "South Africa"};
    // The search text is not trimmed. A single space therefore selects the names that contain a
    // space instead of showing the whole list.
    QTest::newRow("space is matched") << " " << QStringList{"United States", "United Kingdom", "South Korea", "South Africa"};
    // Digits match anywhere in the dial code, not just at its start: 1 finds the US and Canada
    // with 1, but also Australia with 61, India with 91 and Japan with 81.
    QTest::newRow("dial 1") << "1" << QStringList{"United States", "Canada", "Australia", "India", "Japan"};
    QTest::newRow("dial 23") << "23" << QStringList{"Nigeria", "Ghana"};
    QTest::newRow("dial 44") << "44" << QStringList{"United Kingdom"};
    QTest::newRow("plus matches nothing") << "+1" << QStringList{};
    QTest::newRow("raw values not searched") << "gb" << QStringList{};
    // Australia matches because its name contains "us". The United States does not, since its raw
    // value "us" is not searched and its name lacks those two letters in sequence.
    QTest::newRow("us") << "us" << QStringList{"Australia"};
}

void TestConnectStep::pickerFilter()
{
    QFETCH(QString, search);
    QFETCH(QStringList, expected);
    QCOMPARE(names(CountryPickerView::filtered(search)), expected);
    // An empty search filters nothing out. This does not depend on the row, so it is simply
    // repeated for each one.
    QCOMPARE(CountryPickerView::filtered(QString()).size(), 20);
}

void TestConnectStep::pickerChoosesAndCloses()
{
    std::optional<CountryCode> chosen;
    CountryPickerView picker(CountryCode::us(), [&](const CountryCode &c) { chosen = c; });
    picker.show();
    // The checkmark is looked up inside the country's own row, which proves that the mark belongs
    // to the US entry and not just that one exists somewhere in the picker.
    QVERIFY(child<QWidget>(child<QWidget>(&picker, "country_us"), "checkmark"));
    QVERIFY(!child<QWidget>(child<QWidget>(&picker, "country_ca"), "checkmark"));
    // A divider under every entry but the last.
    QCOMPARE(picker.findChildren<QWidget *>(QStringLiteral("divider")).size(), 19);
    // Two countries match "south", so one divider remains. The count is taken without waiting, so
    // the old rows must already be gone from the widget tree when the key press returns; rows
    // merely scheduled for deletion would still be counted.
    QTest::keyClicks(child<QLineEdit>(&picker, "countrySearch"), QStringLiteral("south"));
    QCOMPARE(picker.findChildren<QWidget *>(QStringLiteral("divider")).size(), 1);
    // Gives the rebuilt list time to be laid out and shown before visibility is checked and the
    // picture is taken.
    QTest::qWait(20);
    QVERIFY(child<QWidget>(&picker, "country_za")->isVisible());
    LayoutCheck::savePicture(&picker, QStringLiteral("onboarding-countrypicker"));

    // Through the sign-in step: Canada keeps +1 and shows its flag.
    FloopAccount account;
    ConnectStep step(account, {});
    step.show();
    // Typing digits turns the entry into a phone number, which is what makes the country button
    // visible and clickable.
    QTest::keyClicks(child<QLineEdit>(&step, "identityField"), QStringLiteral("555"));
    QTest::mouseClick(child<QPushButton>(&step, "countryButton"), Qt::LeftButton);
    QVERIFY(step.countryPicker());
    // Typed at once, before any click on the search field: the keys go where
    // the desktop sends them, to the open picker, and the field has them.
    QCOMPARE(QApplication::activePopupWidget(), step.countryPicker());
    QTest::keyClicks(static_cast<QWidget *>(nullptr), QStringLiteral("can"));
    QCOMPARE(child<QLineEdit>(step.countryPicker(), "countrySearch")->text(), QStringLiteral("can"));
    QTest::mouseClick(child<QPushButton>(step.countryPicker(), "country_ca"), Qt::LeftButton);
    // countryPicker() is null while no picker is open. Closing may finish only after events have
    // been processed, hence the polling.
    QTRY_VERIFY(!step.countryPicker());
    QCOMPARE(step.selectedCountry().rawValue(), QStringLiteral("ca"));
    QCOMPARE(child<QLabel>(&step, "dialCode")->text(), QStringLiteral("+1"));
    QCOMPARE(child<QLabel>(&step, "flag")->text(), CountryCode::fromRawValue(QStringLiteral("ca"))->flag());
}

void TestConnectStep::signInByEmailCode()
{
    m_auth->on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(200, QByteArray("{}")));
    m_auth->on("POST", QStringLiteral("/auth/v1/verify"), FakeResponse::json(200, kSession));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kProfile));
    FloopAccount account;
    // The counter is declared before the step, as is the account, so both outlive the step that
    // refers to them. It counts how often the step reports that sign-in is complete.
    int next = 0;
    ConnectStep step(account, [&] { ++next; });
    step.show();
    auto *primary = child<PrimaryButton>(&step, "primaryButton");
    QCOMPARE(primary->text(), QStringLiteral("SEND CODE"));
    QVERIFY(!primary->isEnabled());
    // The identity field takes the focus shortly after the step appears.
    QTRY_VERIFY(child<QLineEdit>(&step, "identityField")->hasFocus() || !QApplication::focusWindow());

    QTest::keyClicks(child<QLineEdit>(&step, "identityField"), QStringLiteral("me@x.io"));
    QCOMPARE(child<QLabel>(&step, "identityLabel")->text(), QStringLiteral("EMAIL OR PHONE"));
    QVERIFY(!child<QWidget>(&step, "countryButton")->isVisible());
    QTest::mouseClick(primary, Qt::LeftButton);
    // The mode changes only after the server has answered the code request, so the check keeps the
    // event loop running until then.
    QTRY_COMPARE(step.mode(), ConnectStep::Mode::code);
    QCOMPARE(m_auth->requests[0].json(), QJsonDocument::fromJson(R"({"email":"me@x.io"})").object());
    QCOMPARE(child<QLabel>(&step, "instruction")->text(), QStringLiteral("Enter the 6-digit code we sent to me@x.io."));
    QCOMPARE(primary->text(), QStringLiteral("VERIFY CODE"));

    // Five digits do nothing; the sixth verifies at once.
    auto *code = child<QLineEdit>(&step, "codeField");
    QTest::keyClicks(code, QStringLiteral("12345"));
    // Waits so that a request sent too early would have time to arrive. Without the pause the
    // count could still be 1 merely because the server had not seen it yet.
    QTest::qWait(50);
    QCOMPARE(m_auth->requests.size(), 1);
    QTest::keyClicks(code, QStringLiteral("6"));
    // Completion comes after the verification and after the profile has loaded, so the account's
    // profile can be read without further waiting below.
    QTRY_COMPARE(next, 1);
    QCOMPARE(m_auth->requests.size(), 2);
    QCOMPARE(m_auth->requests[1].json(),
             QJsonDocument::fromJson(R"({"email":"me@x.io","token":"123456","type":"email"})").object());
    QCOMPARE(account.profile()->username, QStringLiteral("coder7"));
}

void TestConnectStep::signInByPhoneCodeWithCountry()
{
    m_auth->on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(200, QByteArray("{}")));
    m_auth->on("POST", QStringLiteral("/auth/v1/verify"), FakeResponse::json(200, kSession));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kProfile));
    FloopAccount account;
    int next = 0;
    ConnectStep step(account, [&] { ++next; });
    step.show();
    QTest::mouseClick(child<QPushButton>(&step, "countryButton"), Qt::LeftButton); // hidden: nothing
    auto *identity = child<QLineEdit>(&step, "identityField");
    QTest::keyClicks(identity, QStringLiteral("(020) 555-000"));
    QCOMPARE(child<QLabel>(&step, "identityLabel")->text(), QStringLiteral("PHONE NUMBER"));
    QVERIFY(child<QWidget>(&step, "countryButton")->isVisible());
    QCOMPARE(identity->placeholderText(), QStringLiteral("555 000 0000"));
    // The country is chosen after the number was typed. The request further down carries
    // +44020555000, so the number is put together from the country selected at the time of
    // sending.
    QTest::mouseClick(child<QPushButton>(&step, "countryButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(step.countryPicker(), "country_gb"), Qt::LeftButton);
    QTRY_VERIFY(!step.countryPicker());
    // Return in the identity field sends the code, just as a click on the primary button does.
    QTest::keyClick(identity, Qt::Key_Return);
    QTRY_COMPARE(step.mode(), ConnectStep::Mode::code);
    QCOMPARE(m_auth->requests[0].json(), QJsonDocument::fromJson(R"({"phone":"+44020555000"})").object());
    QCOMPARE(child<QLabel>(&step, "instruction")->text(),
             QStringLiteral("Enter the 6-digit code we sent to +44020555000."));

    // A pasted code with spaces is reduced to its six digits and verified.
    auto *code = child<QLineEdit>(&step, "codeField");
    // Spaces never count towards the six digits: the eight key presses leave 123456, and the last
    // one triggers the check. The request then uses the phone number and type "sms" where the
    // e-mail flow sends type "email".
    QTest::keyClicks(code, QStringLiteral("12 34 56"));
    QTRY_COMPARE(next, 1);
    QCOMPARE(code->text(), QStringLiteral("123456"));
    QCOMPARE(m_auth->requests[1].json(),
             QJsonDocument::fromJson(R"({"phone":"+44020555000","token":"123456","type":"sms"})").object());
}

void TestConnectStep::refusedCodeStaysAndShowsMessage()
{
    // The "msg" value of the refused reply is what the error label must show. The request for a
    // code fails here, so the step stays in identity mode with the entry intact.
    m_auth->on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(429, QByteArray(R"({"msg":"Slow down"})")));
    FloopAccount account;
    ConnectStep step(account, {});
    step.resize(432, 560); // the step's size in the onboarding window
    step.show();
    auto *identity = child<QLineEdit>(&step, "identityField");
    QTest::keyClicks(identity, QStringLiteral("me@x.io"));
    QTest::keyClick(identity, Qt::Key_Return);
    QTRY_VERIFY(child<QWidget>(&step, "errorLabel")->isVisible());
    QCOMPARE(child<QLabel>(&step, "errorLabel")->text(), QStringLiteral("Slow down"));
    QCOMPARE(step.mode(), ConnectStep::Mode::identity);
    QCOMPARE(identity->text(), QStringLiteral("me@x.io"));
    // The problems are collected first but verified last, because a failed check leaves the
    // function at once and the picture would then not be saved.
    const QStringList problems = LayoutCheck::problems(&step);
    LayoutCheck::savePicture(&step, QStringLiteral("onboarding-connect-error"));
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
}

void TestConnectStep::passwordSignInNeedsProfile()
{
    m_auth->on("POST", QStringLiteral("/auth/v1/token"), FakeResponse::json(200, kSession));
    // Two responses for the same route are served in turn: the first profile request gets the 500,
    // the one after the second sign-in gets the 200. The token route has a single response, which
    // serves both sign-ins.
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(500, QByteArray("{}")));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kProfile));
    FloopAccount account;
    int next = 0;
    ConnectStep step(account, [&] { ++next; });
    step.show();
    QTest::mouseClick(child<QPushButton>(&step, "modeLinkButton"), Qt::LeftButton);
    QCOMPARE(step.mode(), ConnectStep::Mode::password);
    QCOMPARE(child<QPushButton>(&step, "modeLinkButton")->text(), QStringLiteral("Use a sign-in code instead"));
    auto *primary = child<PrimaryButton>(&step, "primaryButton");
    QCOMPARE(primary->text(), QStringLiteral("SIGN IN"));
    QVERIFY(!primary->isEnabled());
    auto *email = child<EditorialField>(&step, "emailField");
    auto *password = child<EditorialField>(&step, "passwordField");
    QTest::keyClicks(email->input(), QStringLiteral("me@x.io"));
    QTest::keyClicks(password->input(), QStringLiteral("pw"));
    // The show button switches only how the text is displayed, so the password itself must still
    // read "pw" afterwards.
    QCOMPARE(password->input()->echoMode(), QLineEdit::Password);
    QTest::mouseClick(child<QPushButton>(&step, "showPasswordButton"), Qt::LeftButton);
    QCOMPARE(password->input()->echoMode(), QLineEdit::Normal);
    QCOMPARE(password->text(), QStringLiteral("pw"));
    QVERIFY(primary->isEnabled());

    // Signed in, but the profile does not load: the step stays with the message.
    QTest::keyClick(password->input(), Qt::Key_Return);
    QTRY_VERIFY(child<QWidget>(&step, "errorLabel")->isVisible());
    QVERIFY(child<QLabel>(&step, "errorLabel")->text().startsWith(QStringLiteral("Could not load profile (HTTP 500")));
    // Valid tokens alone do not complete the step; the callback must wait until a profile has been
    // loaded.
    QCOMPARE(next, 0);
    QCOMPARE(m_auth->requests[0].json(), QJsonDocument::fromJson(R"({"email":"me@x.io","password":"pw"})").object());
    // Pressing again repeats the whole sign-in.
    QTest::mouseClick(primary, Qt::LeftButton);
    QTRY_COMPARE(next, 1);
    QCOMPARE(m_auth->requests.size(), 2);
}

void TestConnectStep::modeLinkAndResend()
{
    m_auth->on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(200, QByteArray("{}")));
    FloopAccount account;
    ConnectStep step(account, {});
    step.show();
    auto *identity = child<QLineEdit>(&step, "identityField");
    QTest::keyClicks(identity, QStringLiteral("me@x.io"));
    QTest::keyClick(identity, Qt::Key_Return);
    QTRY_COMPARE(step.mode(), ConnectStep::Mode::code);
    // Fewer than six digits, so no verification is sent and the request count below includes only
    // the two code requests.
    QTest::keyClicks(child<QLineEdit>(&step, "codeField"), QStringLiteral("12a"));
    // Plants an old message so that the test can tell whether resending clears it. The field, the
    // label and the mode are then checked without polling, which means the reset must happen
    // within the click and not when the reply arrives.
    account.setAuthError(QStringLiteral("old"));
    QTest::mouseClick(child<QPushButton>(&step, "resendButton"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(&step, "codeField")->text(), QString());
    QVERIFY(!child<QWidget>(&step, "errorLabel")->isVisible());
    QCOMPARE(step.mode(), ConnectStep::Mode::code);
    QTRY_COMPARE(m_auth->requests.size(), 2);

    // The mode link twice from code mode lands in identity mode, entry kept.
    QTest::keyClicks(child<QLineEdit>(&step, "codeField"), QStringLiteral("12"));
    QTest::mouseClick(child<QPushButton>(&step, "modeLinkButton"), Qt::LeftButton);
    QCOMPARE(step.mode(), ConnectStep::Mode::password);
    QTest::mouseClick(child<QPushButton>(&step, "modeLinkButton"), Qt::LeftButton);
    QCOMPARE(step.mode(), ConnectStep::Mode::identity);
    QCOMPARE(identity->text(), QStringLiteral("me@x.io"));
    QCOMPARE(child<QLineEdit>(&step, "codeField")->text(), QString());
}

void TestConnectStep::renderModes()
{
    FloopAccount account;
    ConnectStep step(account, {});
    step.resize(432, 560);
    // Makes the step paint its own background, so the pictures show it on the dark colour set just
    // below.
    step.setAutoFillBackground(true);
    QPalette pal = step.palette();
    pal.setColor(QPalette::Window, QColor(12, 12, 14));
    step.setPalette(pal);
    step.show();
    // Each mode at the step's real size: nothing cut, nothing overlapping.
    auto check = [&](const QString &name) {
        // Lets pending layout and show events run, so that the positions measured are those of the
        // current mode.
        QCoreApplication::processEvents();
        const QStringList problems = LayoutCheck::problems(&step);
        LayoutCheck::savePicture(&step, name);
        QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
    };
    QTest::keyClicks(child<QLineEdit>(&step, "identityField"), QStringLiteral("555 000 0000"));
    check(QStringLiteral("onboarding-connect-phone"));
    QCOMPARE(step.mode(), ConnectStep::Mode::identity);
    QTest::mouseClick(child<QPushButton>(&step, "modeLinkButton"), Qt::LeftButton);
    QCOMPARE(step.mode(), ConnectStep::Mode::password);
    check(QStringLiteral("onboarding-connect-password"));
}

// A very long address stays inside the step: the instruction shortens it in the
// middle, keeping its start and its domain.
void TestConnectStep::longEmailOnTheCodeScreen()
{
    m_auth->on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(200, QByteArray("{}")));
    FloopAccount account;
    ConnectStep step(account, {});
    step.resize(432, 560);
    step.show();
    // 10000 letters plus the 12 characters of the domain part give 10012 in all, far more than
    // fits in a step 432 pixels wide.
    const QString email = QStringLiteral("a").repeated(10000) + QStringLiteral("@example.org");
    auto *field = child<QLineEdit>(&step, "identityField");
    // Sets all but the last character in one go and then types that one, because setText does not
    // emit the signal for user edits while a key press does. It also avoids simulating ten
    // thousand key presses.
    field->setText(email.chopped(1));
    field->end(false);
    QTest::keyClicks(field, email.right(1));
    QTest::mouseClick(child<PrimaryButton>(&step, "primaryButton"), Qt::LeftButton);
    QTRY_COMPARE(step.mode(), ConnectStep::Mode::code);
    // Shortening concerns the label alone; the server must receive the address in full.
    QCOMPARE(m_auth->requests[0].json().value(QStringLiteral("email")).toString(), email);
    QCoreApplication::processEvents();
    auto *instruction = child<QLabel>(&step, "instruction");
    // Unshortened, the sentence would have 10047 characters: 34 before the address, the 10012 of
    // the address and the full stop. The checks below require the start, the domain and an
    // ellipsis character between them.
    QVERIFY2(instruction->text().size() < 400, qPrintable(QString::number(instruction->text().size())));
    QVERIFY(instruction->text().startsWith(QStringLiteral("Enter the 6-digit code we sent to aaa")));
    QVERIFY(instruction->text().endsWith(QStringLiteral("@example.org.")));
    QVERIFY(instruction->text().contains(QChar(0x2026)));
    const QStringList problems = LayoutCheck::problems(&step);
    LayoutCheck::savePicture(&step, QStringLiteral("onboarding-connect-long-email"));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

// Generates a main function that creates the application object the widgets need and runs the test
// class. The moc output is included after it because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_MAIN(TestConnectStep)
#include "tst_connectstep.moc"
