/*
 * Drives the contact picker as a user would, with key presses and mouse clicks, against fake HTTP
 * and WebSocket servers, and checks what it shows, copies, sends and reports. init() starts the
 * fakes, points the endpoints at them and builds the managers, and makeView() puts a picker on top
 * whose callbacks feed counters and a FakePanel that stands in for the call panel. Tests script
 * server replies before the request that consumes them, act on the view, then read widgets by
 * object name, the clipboard, the recorded requests or the received socket frames. The picker's
 * delays are shortened, and the waits in the tests are chosen around those values. cleanup()
 * undoes the setup in reverse order, including the process-wide environment variables.
 */
#include "CallManager.h"
#include "ChatManager.h"
#include "ContactAvatar.h"
#include "ContactAvatarCache.h"
#include "ContactPickerLine.h"
#include "ContactPickerLook.h"
#include "ContactPickerView.h"
#include "ContactRow.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "LayoutCheck.h"
#include "FakeWebSocketServer.h"
#include "FloopAccount.h"
#include "SearchResultRow.h"
#include "TestHome.h"
#include "Text.h"
#include "Theme.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <memory>

// Lets the enum travel through QVariant, so that addColumn and QFETCH can carry the picker mode in
// the data tables.
Q_DECLARE_METATYPE(ContactPickerMode)

namespace {
// Every view and direct fetch uses this token, so it can be looked for both in the Authorization
// header and in the chat socket's address.
const QString kToken = QStringLiteral("tok-picker-1");

// Ann (with a last message), Bob, and Cleo whose full name is empty.
QByteArray chatList()
{
    // The letter o occurs in the names of u2 and u3 but not in those of u1, although u1's last
    // message is full of it. Tests that type "o" and expect just u2 and u3 therefore also show
    // that messages are not searched. Changing a name here shifts the expected rows of the filter,
    // failure and selection tests.
    return QByteArray(
        R"({"chats":[)"
        R"({"type":"direct","room_id":"r1","recipient":{"id":"u1","username":"ann","full_name":"Ann Lee"},)"
        R"("last_message":{"content":"see you at the long long long long long long long long meeting"}},)"
        R"({"type":"direct","room_id":"r2","recipient":{"id":"u2","username":"bobby","full_name":"Bob Stone"}},)"
        R"({"type":"direct","room_id":"r3","recipient":{"id":"u3","username":"cleo","full_name":""}}]})");
}

// Builds a search reply from positional entries: id, user name, full name. value() yields an empty
// string for a missing position, so a short entry gives empty fields instead of an out-of-range
// access.
QByteArray hits(const QList<QStringList> &users)
{
    QJsonArray list;
    for (const QStringList &u : users) {
        QJsonObject o;
        o.insert(QStringLiteral("id"), u.value(0));
        o.insert(QStringLiteral("username"), u.value(1));
        o.insert(QStringLiteral("full_name"), u.value(2));
        list.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("users"), list);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Encodes a plain one-colour square as PNG in memory. As the whole picture has one colour, a test
// may sample any pixel, as avatars() does at (2, 2).
QByteArray pngBytes(const QColor &color)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// What the call panel does with the call model, without the web page.
struct FakePanel {
    // Not owned. It is null until init() assigns a fresh panel with the current call manager, and
    // open() and close() dereference it unchecked.
    CallManager *call = nullptr;
    bool visible = false;
    int opens = 0;
    int closes = 0;
    void open()
    {
        // Counted even when the panel is already up, while a call is made just on the change from
        // hidden to visible. Two opens in a row thus give opens == 2 and one call, which is how a
        // test tells "panel raised again" from "new call made".
        ++opens;
        if (!visible) {
            call->createCall();
            visible = true;
        }
    }
    void close()
    {
        // Also counted when nothing was open, so a test can see that the picker asked for a close
        // before starting a new call.
        ++closes;
        // Only a waiting or connected call is ended. In any other state the call model is left as
        // it is and just the panel's flag changes.
        if (call->callState() == CallState::waiting || call->callState() == CallState::connected)
            call->endCall();
        visible = false;
    }
};
// What a widget shows over the picker's background: how many of its pixels are
// in colour, and how wide its ink runs.
struct Ink {
    // Filled by inkOf(). A left of -1 means no ink was found and makes width() return 0. Both
    // edges are inclusive, so ink from x = 3 to x = 7 is 5 pixels wide.
    int coloured = 0;
    int left = -1;
    int right = -1;
    int width() const { return left < 0 ? 0 : right - left + 1; }
};

// Renders the widget onto an image already filled with the picker's background, then classifies
// each pixel against that colour. Colour and ink are judged separately: a grey glyph widens the
// ink without adding a coloured pixel.
Ink inkOf(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32);
    const QColor bg = Theme::bg();
    image.fill(bg);
    // DrawChildren alone leaves out the widget's own window background, which would otherwise
    // paint over the fill and could make the whole area count as ink.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Needs clear saturation as well as some brightness, because very dark pixels can have
            // a high HSV saturation while looking black.
            if (c.hsvSaturation() > 80 && c.value() > 60)
                ++ink.coloured;
            // The three channel differences are summed and must exceed 60, so faint antialiasing
            // at a glyph's edge is ignored. A pixel off by 20 in each channel gives exactly 60 and
            // does not count; 21, 20 and 20 does.
            if (qAbs(c.red() - bg.red()) + qAbs(c.green() - bg.green()) + qAbs(c.blue() - bg.blue()) > 60) {
                // The first inked pixel replaces the -1, later ones can only move the edge left.
                // The right edge needs no such case, since any x is greater than its starting -1.
                ink.left = ink.left < 0 ? x : qMin(ink.left, x);
                ink.right = qMax(ink.right, x);
            }
        }
    return ink;
}
} // namespace

class TestContactPicker : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init() before and cleanup() after each test function, and again for each data
    // row, so no row sees the servers, managers or counters of the one before.
    void init();
    void cleanup();

    // A slot ending in _data is not run as a test; Qt Test calls it to fill the table for the test
    // of the same name. The two must stay paired by name, and the column names must match the
    // QFETCH variables.
    void modeTexts_data();
    void modeTexts();
    void listStates();
    void listFailuresSayWhy_data();
    void listFailuresSayWhy();
    void filterAndMessages_data();
    void filterAndMessages();
    void aPastedLongQueryStaysOnItsLine();
    void searchWaitsAndDropsStaleResults();
    void searchHitsOfContactsLeftOut();
    void roomSelectionAndConfirm_data();
    void roomSelectionAndConfirm();
    void oneOnOneContactSendsLink();
    void oneOnOneSearchHitCopiesThenDismisses();
    void copyLinkOnly_data();
    void copyLinkOnly();
    void waysOutAndReset();
    void rowLooks();
    void emojiAreDrawnInColour_data();
    void emojiAreDrawnInColour();
    void avatars();
    void snapshots();

private:
    // With fetch set, it also loads the contacts and returns once the chat manager has reported a
    // change. Tests about loading, failures or fixed texts pass false and start the load
    // themselves, or do without one.
    std::unique_ptr<ContactPickerView> makeView(ContactPickerMode mode, bool fetch = true);
    QStringList shownRows(ContactPickerView &view) const;
    QString message(ContactPickerView &view, const char *name) const;
    // Warns before it returns null, so the log names the missing widget. Where a widget is
    // expected to be absent the tests call findChild directly, which keeps that warning out of the
    // log.
    template<typename T>
    T *child(ContactPickerView &view, const QString &name) const
    {
        T *w = view.findChild<T *>(name);
        if (!w)
            qWarning() << "no child" << name;
        return w;
    }
    void type(ContactPickerView &view, const QString &text);

    // Members are destroyed in reverse order of declaration, which matches the order in cleanup():
    // the account and the managers go before the servers they talk to, and the home folder goes
    // last.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_http;
    std::unique_ptr<FakeWebSocketServer> m_ws;
    std::unique_ptr<ChatManager> m_chat;
    std::unique_ptr<CallManager> m_call;
    std::unique_ptr<FloopAccount> m_account;
    FakePanel m_panel;
    // One entry per confirmation, each holding the recipients handed over. An empty inner list is
    // a confirmation without invitees, which differs from no confirmation at all.
    QList<QList<InviteRecipient>> m_confirmed;
    int m_dismissed = 0;
    int m_copiedOnly = 0;
};

void TestContactPicker::init()
{
    // The order matters: the servers must exist before their addresses can be put into the
    // environment, and the endpoints must be reloaded before a manager makes its first request.
    m_home = std::make_unique<TestHome>();
    m_http = std::make_unique<FakeHttpServer>();
    m_ws = std::make_unique<FakeWebSocketServer>();
    m_ws->greeting = {QStringLiteral(R"({"type":"connection.ready"})")};
    qputenv("FG_PLATFORM_API_URL", m_http->baseUrl().toUtf8());
    qputenv("FG_CHAT_SOCKET_URL", m_ws->baseUrl().toUtf8());
    // Needed after each change of the two variables. Tests that replace the HTTP server repeat the
    // qputenv and this call, as the new server has its own address.
    Endpoints::reload();
    // A search without a scripted reply gets 404, which reads as no hits.
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, chatList()));
    // Short delays keep the suite quick. The 50 ms reset of the call manager is what lets
    // oneOnOneContactSendsLink() wait for an ended call to become idle within its 2 seconds.
    ChatManager::Timing timing;
    timing.exchange.settleMs = 50;
    m_chat = std::make_unique<ChatManager>(timing);
    CallManager::Timing callTiming;
    callTiming.resetDelayMs = 50;
    m_call = std::make_unique<CallManager>(callTiming);
    // Becomes part of the message that carries the call link, so the expected text in the
    // one-to-one test is built with the same name.
    m_call->hostUsername = QStringLiteral("hosty");
    m_account = std::make_unique<FloopAccount>();
    // Assigning a whole new value also puts visible and both counters back to their defaults, and
    // drops the pointer to the previous test's call manager.
    m_panel = FakePanel{m_call.get()};
    m_confirmed.clear();
    m_dismissed = 0;
    m_copiedOnly = 0;
    // The clipboard and the avatar cache outlive a single test in this process. Without clearing
    // them, a link copied earlier would spoil the checks for an empty clipboard, and a cached
    // picture could spoil the count of requests.
    QGuiApplication::clipboard()->clear();
    ContactAvatarCache::instance().clear();
}

void TestContactPicker::cleanup()
{
    // Runs the event loop briefly while the managers and servers still exist, so that events
    // already queued are handled before their receivers are destroyed.
    QTest::qWait(20);
    // The account and the managers go before the servers, so none of them is left running against
    // a server that has been destroyed. Views are locals of the tests and are already gone by now,
    // which matters because they were given raw pointers to these objects.
    m_account.reset();
    m_call.reset();
    m_chat.reset();
    m_ws.reset();
    m_http.reset();
    m_home.reset();
    qunsetenv("FG_PLATFORM_API_URL");
    qunsetenv("FG_CHAT_SOCKET_URL");
    // With the variables unset, this keeps the endpoints from holding the addresses of servers
    // that have just been shut down.
    Endpoints::reload();
}

std::unique_ptr<ContactPickerView> TestContactPicker::makeView(ContactPickerMode mode, bool fetch)
{
    // Waits elsewhere depend on these two values: 250 ms after typing has to exceed the 120 ms
    // search delay, and 300 ms after hiding has to exceed the 150 ms dismiss delay. Raise them
    // together.
    ContactPickerView::Timing timing;
    timing.searchDelayMs = 120;
    timing.copiedDismissMs = 150;
    auto view = std::make_unique<ContactPickerView>(m_chat.get(), m_call.get(), m_account.get(), kToken, mode, timing);
    // The callbacks capture this and only record what happened. In particular onDismiss does not
    // hide the view, so a test can go on clicking in the same view after it asked to be dismissed.
    view->onConfirmInvite = [this](const QList<InviteRecipient> &r) { m_confirmed.append(r); };
    view->onCopyLinkOnly = [this] { ++m_copiedOnly; };
    view->onDismiss = [this] { ++m_dismissed; };
    view->openCallPanel = [this] { m_panel.open(); };
    view->closeCallPanel = [this] { m_panel.close(); };
    // Larger than the card, which modeTexts() expects to be 260 by 460 at this size, so some
    // backdrop is left to click on.
    view->resize(460, 600);
    view->show();
    if (fetch) {
        // The spy is connected before the request starts, so the signal cannot slip by unnoticed.
        // If it does not come within 3 seconds there is just a warning, and the test goes on to
        // fail at its own checks.
        QSignalSpy loaded(m_chat.get(), &ChatManager::contactsChanged);
        m_chat->fetchContacts(kToken);
        if (!loaded.wait(3000))
            qWarning() << "chat list did not arrive";
    }
    return view;
}

QStringList TestContactPicker::shownRows(ContactPickerView &view) const
{
    // Returns the object names of the rows, such as "contact:u1" or "searchResult:h1". A hidden
    // list gives an empty result even if rows still exist in it, because the question is what the
    // user can see. isVisible() is also false when a parent is hidden.
    auto *scroll = view.findChild<QScrollArea *>(QStringLiteral("resultsList"));
    if (!scroll || !scroll->isVisible() || !scroll->widget())
        return {};
    QStringList names;
    for (ContactPickerRow *row : scroll->widget()->findChildren<ContactPickerRow *>())
        names << row->objectName();
    return names;
}

QString TestContactPicker::message(ContactPickerView &view, const char *name) const
{
    // Gives an empty string alike for a label that does not exist, one that is hidden and one
    // without text. Comparing with an empty string therefore means that no such message is on
    // display.
    auto *label = view.findChild<QLabel *>(QLatin1String(name));
    return label && label->isVisible() ? label->text() : QString();
}

void TestContactPicker::type(ContactPickerView &view, const QString &text)
{
    // Sends one key event per character, so the view reacts to each intermediate text. The
    // characters are added to what the field already holds: typing "x" and then "y" leaves "xy".
    auto *field = view.findChild<QLineEdit *>(QStringLiteral("searchField"));
    field->setFocus();
    QTest::keyClicks(field, text);
}

// ---- card -------------------------------------------------------------------

void TestContactPicker::modeTexts_data()
{
    QTest::addColumn<ContactPickerMode>("mode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QString>("secondary");
    QTest::newRow("one-on-one") << ContactPickerMode::oneOnOne << "SEND CALL LINK" << "choose a recipient"
                                << "COPY LINK ONLY";
    QTest::newRow("group") << ContactPickerMode::groupInvite << "START GROUP CALL" << "invite a few people"
                           << "START & COPY LINK";
    QTest::newRow("voice") << ContactPickerMode::voiceInvite << "START VOICE ROOM" << "gather the room"
                           << "START & COPY LINK";
}

void TestContactPicker::modeTexts()
{
    QFETCH(ContactPickerMode, mode);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(QString, secondary);
    // The titles and buttons depend on the mode alone, so no contact list is loaded.
    auto view = makeView(mode, false);
    QCOMPARE(child<QLabel>(*view, "headerTitle")->text(), title);
    QCOMPARE(child<QLabel>(*view, "headerSubtitle")->text(), subtitle);
    QCOMPARE(child<QAbstractButton>(*view, "secondaryButton")->text(), secondary);
    // Looked up without child(), since in one-to-one mode the button is meant to be missing: there
    // a tap on a row acts at once and nothing is collected to confirm.
    auto *primary = view->findChild<QAbstractButton *>(QStringLiteral("primaryButton"));
    QCOMPARE(primary != nullptr, mode != ContactPickerMode::oneOnOne);
    if (primary)
        QCOMPARE(primary->text(), QStringLiteral("START & INVITE"));
    QCOMPARE(view->card()->size(), QSize(260, 460));
    // A view smaller than the card's usual size: the card gives way and fills the view exactly,
    // starting at its corner, instead of sticking out.
    view->resize(200, 300);
    QCOMPARE(view->card()->geometry(), QRect(0, 0, 200, 300));
}

// Loading, failure with "Retry", an empty list and a filled one.
void TestContactPicker::listStates()
{
    // init() has already scripted a successful reply for this route, so a new server is used to
    // make the failure come first. The replies added for one route are served in the order they
    // were added: failure, empty list, full list.
    m_http.reset(new FakeHttpServer);
    qputenv("FG_PLATFORM_API_URL", m_http->baseUrl().toUtf8());
    Endpoints::reload();
    FakeResponse slowFailure = FakeResponse::text(500, "no");
    // Holds the first request open long enough for the loading message to be checked before the
    // failure arrives.
    slowFailure.delayMs = 300;
    m_http->on("GET", QStringLiteral("/chat"), slowFailure);
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, QByteArray(R"({"chats":[]})")));
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, chatList()));

    auto view = makeView(ContactPickerMode::oneOnOne, false);
    m_chat->fetchContacts(kToken);
    QVERIFY(m_chat->isLoading());
    QCOMPARE(message(*view, "messageTitle"), QStringLiteral("LOADING CONTACTS"));

    QVERIFY(QTest::qWaitFor([&] { return m_chat->errorMessage().has_value(); }, 3000));
    QCOMPARE(message(*view, "messageTitle"), *m_chat->errorMessage());
    QVERIFY(!m_chat->errorMessage()->isEmpty());
    // The button has to start a second request by itself. waitForRequests() counts every request
    // the server has had, so 2 means the failed load and this one.
    QTest::mouseClick(child<QAbstractButton>(*view, "retryButton"), Qt::LeftButton);
    QVERIFY(m_http->waitForRequests(2, 3000));
    QCOMPARE(m_http->requestsTo(QStringLiteral("/chat")).last().header("Authorization"), "Bearer " + kToken.toUtf8());
    QVERIFY(QTest::qWaitFor([&] { return !m_chat->isLoading(); }, 3000));
    QCOMPARE(message(*view, "messageTitle"), QStringLiteral("NO CONTACTS"));
    QCOMPARE(message(*view, "messageDetail"), QString());

    // An empty list offers nothing to retry in this test, so the third load is started directly on
    // the chat manager; the open view has to follow the change.
    m_chat->fetchContacts(kToken);
    QVERIFY(QTest::qWaitFor([&] { return !m_chat->contacts().isEmpty(); }, 3000));
    QCOMPARE(shownRows(*view), (QStringList{"contact:u1", "contact:u2", "contact:u3"}));
    QVERIFY(child<QWidget>(*view, "contactsSection")->isVisible());
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("searchSection")));
}

// A list that could not be had says why, as the call panel's invite column
// does; so does a later load refused after a list had come (the session has
// expired since), and the rows of the earlier list are not offered meanwhile.
void TestContactPicker::listFailuresSayWhy_data()
{
    QTest::addColumn<int>("status"); // 0: the connection is cut without an answer
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("afterAList");
    // Enters each case twice, once as the first load and once after a list has been shown, so the
    // eight cases below give sixteen rows.
    const auto add = [](const char *name, int status, const QByteArray &body, const QString &text) {
        QTest::addRow("%s", name) << status << body << text << false;
        QTest::addRow("%s, after a list", name) << status << body << text << true;
    };
    add("sign-in refused", 401, R"({"error":"unauthorized"})", QStringLiteral("Session expired \u2014 please sign in again"));
    add("forbidden", 403, R"({"error":"forbidden"})", QStringLiteral("Session expired \u2014 please sign in again"));
    // The expected text holds the status but not the server's own wording: "boom" in the body must
    // not reach the user. Compare the 404 row, where the server is said to have refused rather
    // than failed.
    add("server fault", 500, R"({"error":"boom"})", QStringLiteral("The server failed (HTTP 500)"));
    add("gateway page", 502, "<html>bad gateway</html>", QStringLiteral("The server failed (HTTP 502)"));
    add("no connection", 0, QByteArray(), QStringLiteral("No connection to the server"));
    // Valid JSON whose "chats" is an object instead of an array. It is reported like a body that
    // is not JSON at all, and must not pass for an empty list.
    add("not a list", 200, R"({"chats":{"room_id":"c1"}})", QStringLiteral("The contact list could not be read"));
    add("not json", 200, "<html>hello</html>", QStringLiteral("The contact list could not be read"));
    add("no such route", 404, R"({"error":"not found"})", QStringLiteral("The server refused the request (HTTP 404)"));
}

void TestContactPicker::listFailuresSayWhy()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(bool, afterAList);
    m_http.reset(new FakeHttpServer);
    qputenv("FG_PLATFORM_API_URL", m_http->baseUrl().toUtf8());
    Endpoints::reload();
    const QStringList rows{"contact:u1", "contact:u2", "contact:u3"};
    if (afterAList)
        m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, chatList()));
    // Status 0 is just a mark in the table and no HTTP status, so the reply is built with 200 and
    // then dropped, which cuts the connection before an answer.
    FakeResponse reply = FakeResponse::json(status ? status : 200, body);
    reply.drop = status == 0;
    m_http->on("GET", QStringLiteral("/chat"), reply);
    // The last scripted reply is the one the Retry click gets. The full order is an optional first
    // list, the failure, then this list.
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, chatList()));

    // The first view is destroyed at the end of this block while the chat manager lives on with
    // its contacts. The second view thus starts with an older list at hand when its own load is
    // refused.
    if (afterAList) {
        // Opened once, the list shown, cancelled.
        auto first = makeView(ContactPickerMode::oneOnOne, false);
        m_chat->fetchContacts(kToken);
        QTRY_COMPARE(shownRows(*first), rows);
    }
    auto view = makeView(ContactPickerMode::groupInvite, false);
    m_chat->fetchContacts(kToken);
    QTRY_COMPARE(message(*view, "messageTitle"), text);
    QVERIFY(child<QAbstractButton>(*view, "retryButton")->isVisible());
    QCOMPARE(shownRows(*view), QStringList());
    // Typing does not bring the refused list's rows back.
    type(*view, QStringLiteral("o"));
    QTest::qWait(50);
    QCOMPARE(shownRows(*view), QStringList());
    QCOMPARE(message(*view, "messageTitle"), text);
    QTest::mouseClick(child<QAbstractButton>(*view, "retryButton"), Qt::LeftButton);
    // The "o" typed before the retry is still in the field, so the new list appears filtered: u2
    // and u3, without u1.
    QTRY_COMPARE(shownRows(*view), (QStringList{"contact:u2", "contact:u3"}));
}

void TestContactPicker::filterAndMessages_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");
    QTest::newRow("mixed case matches full name") << "aNN" << QStringList{"contact:u1"} << "" << "";
    QTest::newRow("user name matches") << "BOBB" << QStringList{"contact:u2"} << "" << "";
    QTest::newRow("empty full name, user name matches") << "cle" << QStringList{"contact:u3"} << "" << "";
    // A single character that matches nobody asks for more typing, as it is too short for a
    // search. One that does match, as in the next row, shows the rows and no message.
    QTest::newRow("one letter without match") << "z" << QStringList{} << "KEEP TYPING" << "search needs 2+ characters";
    QTest::newRow("one letter with matches") << "o" << QStringList{"contact:u2", "contact:u3"} << "" << "";
    // Nothing is scripted for the search route, so the final message has to hold both from the
    // local filter alone and after the fruitless search.
    QTest::newRow("no match") << "zq" << QStringList{} << "NO RESULTS" << "for \u201Czq\u201D";
    // The filter keeps the spaces the search trims away.
    QTest::newRow("spaces kept by the filter") << "  a" << QStringList{} << "NO RESULTS" << "for \u201C  a\u201D";
    // The space is matched like any other character: "b s" occurs in "bob stone".
    QTest::newRow("inner space") << "b s" << QStringList{"contact:u2"} << "" << "";
}

void TestContactPicker::filterAndMessages()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, rows);
    QFETCH(QString, title);
    QFETCH(QString, detail);
    auto view = makeView(ContactPickerMode::oneOnOne);
    type(*view, typed);
    // These checks come straight after typing, before the search delay is over, so they describe
    // the local filter and not the server's answer.
    QCOMPARE(view->searchText(), typed);
    QCOMPARE(shownRows(*view), rows);
    QCOMPARE(message(*view, "messageTitle"), title);
    QCOMPARE(message(*view, "messageDetail"), detail);
    QVERIFY(child<QWidget>(*view, "clearSearchButton")->isVisible());
    // Only trimmed texts of two or more characters go out, once.
    const bool searches = Text::graphemeCount(Text::trimSpacesAndTabs(typed)) >= 2;
    const auto searched = [&] { return m_http->requestsTo(QStringLiteral("/user/search")).size(); };
    if (searches)
        QVERIFY(QTest::qWaitFor([&] { return searched() == 1; }, 3000));
    // Longer than the 120 ms search delay, so a search that should not happen, or a second one for
    // the same text, would have reached the server before the count is checked.
    QTest::qWait(250);
    QCOMPARE(searched(), searches ? 1 : 0);
}

// A query of thousands of characters pasted into the search: "NO RESULTS" and
// the query under it each keep a line of their own inside the picker, the
// query cut with "…".
void TestContactPicker::aPastedLongQueryStaysOnItsLine()
{
    auto view = makeView(ContactPickerMode::oneOnOne);
    auto *field = view->findChild<QLineEdit *>(QStringLiteral("searchField"));
    field->setFocus();
    // Gives 2 times 5000 = 10000 characters, below QLineEdit's default limit of 32767, so the
    // field keeps the whole text and only the message is shortened.
    QGuiApplication::clipboard()->setText(QStringLiteral("zq").repeated(5000));
    field->paste();
    QCOMPARE(view->searchText().size(), 10000);
    QCOMPARE(message(*view, "messageTitle"), QStringLiteral("NO RESULTS"));
    const QString detail = message(*view, "messageDetail");
    // The ellipsis must stand inside the closing quotation mark: the query is cut first and quoted
    // afterwards.
    QVERIFY2(detail.startsWith(QStringLiteral("for \u201Czq")) && detail.endsWith(QStringLiteral("\u2026\u201D")),
             qPrintable(detail.left(80)));
    // Lets pending layout work finish; the positions read below would otherwise be those from
    // before the paste.
    QCoreApplication::processEvents();
    auto *title = view->findChild<QLabel *>(QStringLiteral("messageTitle"));
    auto *line = view->findChild<QLabel *>(QStringLiteral("messageDetail"));
    // Both rectangles are converted to the view's coordinates, since geometry relative to each
    // label's own parent could not be compared.
    const QRect titleOnView(title->mapTo(view.get(), QPoint(0, 0)), title->size());
    const QRect lineOnView(line->mapTo(view.get(), QPoint(0, 0)), line->size());
    QVERIFY(!titleOnView.intersects(lineOnView));
    QVERIFY2(view->rect().contains(lineOnView), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(lineOnView.x())
                                                             .arg(lineOnView.y()).arg(lineOnView.width()).arg(lineOnView.height())));
    // Allows one and a half line heights. With a spacing of 16 pixels the limit is 24, so a single
    // line with some padding passes and two lines at 32 do not.
    QVERIFY2(line->height() <= QFontMetrics(line->font()).lineSpacing() * 3 / 2,
             qPrintable(QStringLiteral("%1 px high, %2 wide, a line is %3; view %4 wide")
                            .arg(line->height()).arg(line->width()).arg(QFontMetrics(line->font()).lineSpacing())
                            .arg(view->width())));
    const QStringList problems = LayoutCheck::problems(view.get());
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
}

void TestContactPicker::searchWaitsAndDropsStaleResults()
{
    // The reply to "xy" is held back for 400 ms, so that it is still on its way when the text has
    // become "xyz". All other queries are answered at once with different users, which makes a
    // stale result easy to recognise.
    FakeResponse slow = FakeResponse::json(200, hits({{"s1", "stale", "Stale One"}}));
    slow.delayMs = 400;
    m_http->onHandler("GET", QStringLiteral("/user/search"), [slow](const FakeRequest &r) {
        const QString q = r.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
        if (q == QLatin1String("xy"))
            return slow;
        return FakeResponse::json(200, hits({{"n1", "newton", ""}, {"n2", "nadia", "Nadia Park"}}));
    });
    auto view = makeView(ContactPickerMode::oneOnOne);

    // Two quick keystrokes: one search, for both letters, after the quiet time.
    type(*view, QStringLiteral("x"));
    type(*view, QStringLiteral("y"));
    // Typing alone does not count as searching; the flag goes up when the request is sent after
    // the quiet time.
    QVERIFY(!view->isSearching());
    QVERIFY(m_http->waitForRequests(2, 2000)); // the chat list and one search
    QVERIFY(view->isSearching());
    // While a search runs, the spinner is shown instead of the clear button.
    QVERIFY(child<QWidget>(*view, "searchSpinner")->isVisible());
    QVERIFY(!child<QWidget>(*view, "clearSearchButton")->isVisible());

    // A newer text while the first search runs: only its results arrive.
    type(*view, QStringLiteral("z"));
    QVERIFY(m_http->waitForRequests(3, 2000));
    QVERIFY(QTest::qWaitFor([&] { return !view->isSearching(); }, 2000));
    // Outlasts the 400 ms of the slow reply. Without this wait the test would end before the stale
    // result had a chance to replace the newer one.
    QTest::qWait(500);
    // The two searches are "xy" and "xyz". A search for "x" alone would make it three.
    QCOMPARE(m_http->requestsTo(QStringLiteral("/user/search")).size(), 2);
    QCOMPARE(m_http->requestsTo(QStringLiteral("/user/search")).last().query.queryItemValue(QStringLiteral("q")),
             QStringLiteral("xyz"));
    QCOMPARE(shownRows(*view), (QStringList{"searchResult:n1", "searchResult:n2"}));
    QVERIFY(child<QWidget>(*view, "searchSection")->isVisible());
    // No contact matches "xyz", and the section heading is then absent altogether, not just empty.
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("contactsSection")));

    // Clearing empties text and results at once.
    QTest::mouseClick(child<QAbstractButton>(*view, "clearSearchButton"), Qt::LeftButton);
    QCOMPARE(view->searchText(), QString());
    QVERIFY(view->searchResults().isEmpty());
    QCOMPARE(child<QLineEdit>(*view, "searchField")->text(), QString());
    QCOMPARE(shownRows(*view).size(), 3);
    QVERIFY(!child<QWidget>(*view, "clearSearchButton")->isVisible());
}

// A hit that is one of the chat contacts is listed only as the contact, and not
// at all when that contact does not match the text.
void TestContactPicker::searchHitsOfContactsLeftOut()
{
    m_http->on("GET", QStringLiteral("/user/search"),
               FakeResponse::json(200, hits({{"u1", "ann", "Ann Lee"}, {"u2", "bobby", "Bob Stone"}, {"x9", "annex", ""}})));
    auto view = makeView(ContactPickerMode::oneOnOne);
    type(*view, QStringLiteral("ann"));
    // searchResults() keeps all three hits as the server sent them; externalResults() is what
    // remains without the chat contacts. Here u1 is shown as a contact because "ann" matches it,
    // u2 is dropped from both sections, and x9 is the one external hit.
    QVERIFY(QTest::qWaitFor([&] { return view->searchResults().size() == 3; }, 2000));
    QCOMPARE(shownRows(*view), (QStringList{"contact:u1", "searchResult:x9"}));
    QCOMPARE(view->externalResults().size(), 1);
}

// ---- room modes ---------------------------------------------------------------

void TestContactPicker::roomSelectionAndConfirm_data()
{
    QTest::addColumn<ContactPickerMode>("mode");
    QTest::newRow("group") << ContactPickerMode::groupInvite;
    QTest::newRow("voice") << ContactPickerMode::voiceInvite;
}

void TestContactPicker::roomSelectionAndConfirm()
{
    QFETCH(ContactPickerMode, mode);
    // The longer text no longer finds h2.
    m_http->onHandler("GET", QStringLiteral("/user/search"), [](const FakeRequest &r) {
        // Gives one hit for the three-letter text and two for anything else, so that h2 can be
        // chosen first and then vanish from the results.
        if (r.query.queryItemValue(QStringLiteral("q")) == QLatin1String("hxy"))
            return FakeResponse::json(200, hits({{"h1", "hana", ""}}));
        return FakeResponse::json(200, hits({{"h1", "hana", ""}, {"h2", "olo", "Olo Bo"}}));
    });
    auto view = makeView(mode);
    auto *primary = child<QAbstractButton>(*view, "primaryButton");

    // No selection: an empty list still goes out.
    QTest::mouseClick(primary, Qt::LeftButton);
    QCOMPARE(m_confirmed.size(), 1);
    QVERIFY(m_confirmed[0].isEmpty());
    // The view stays usable after this because the test's onDismiss just counts, so the same view
    // serves for the second confirmation.
    QCOMPARE(m_dismissed, 1);

    // Rows toggle; the chosen ones show the filled circle.
    QTest::mouseClick(child<QAbstractButton>(*view, "contact:u1"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(*view, "contact:u3"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(*view, "contact:u2"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(*view, "contact:u2"), Qt::LeftButton);
    // u2 was clicked twice and is back out of the selection; u1 and u3 were clicked once.
    QCOMPARE(view->selectedContactIds(), (QStringList{"u1", "u3"}));
    QCOMPARE(child<ContactRow>(*view, "contact:u1")->trailingMark(), QStringLiteral("selected"));
    QCOMPARE(child<ContactRow>(*view, "contact:u2")->trailingMark(), QStringLiteral("unselected"));
    // The expected colour is made by a lambda called on the spot, because setAlphaF() changes a
    // colour in place and cannot be used inside the comparison.
    QCOMPARE(child<ContactRow>(*view, "contact:u1")->look().background, [] {
        QColor c = Theme::accentBlue();
        c.setAlphaF(0.08f);
        return c;
    }());

    type(*view, QStringLiteral("h"));
    type(*view, QStringLiteral("x"));
    QVERIFY(QTest::qWaitFor([&] { return view->searchResults().size() == 2; }, 2000));
    auto *hit = child<SearchResultRow>(*view, "searchResult:h1");
    QCOMPARE(hit->trailingMark(), QStringLiteral("unselected"));
    QVERIFY(!hit->line(3)); // no "CALL + COPY LINK" while collecting invitees
    QTest::mouseClick(hit, Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(*view, "searchResult:h2"), Qt::LeftButton);
    // Four are chosen: u1 and u3 from the contacts, h1 and h2 from the search. The two contacts
    // still count although the text "hx" hides their rows.
    QCOMPARE(primary->text(), QStringLiteral("START & INVITE \u00B7 4"));

    // h2 is no longer among the results when confirming: left out.
    type(*view, QStringLiteral("y"));
    QVERIFY(QTest::qWaitFor([&] { return view->searchResults().size() == 1; }, 2000));
    QTest::mouseClick(primary, Qt::LeftButton);
    QCOMPARE(m_confirmed.size(), 2);
    // Contacts come first and carry their chat room; the search hit follows with no room. Both
    // cleo and hana have an empty full name, so their user names are handed over instead.
    const QList<InviteRecipient> expected{
        {QStringLiteral("u1"), QStringLiteral("Ann Lee"), QStringLiteral("r1")},
        {QStringLiteral("u3"), QStringLiteral("cleo"), QStringLiteral("r3")},
        {QStringLiteral("h1"), QStringLiteral("hana"), std::nullopt},
    };
    QCOMPARE(m_confirmed[1], expected);
    QCOMPARE(m_dismissed, 2);
    // In the room modes the picker leaves the call to its owner: it neither opens nor closes the
    // panel and sends no message.
    QCOMPARE(m_panel.opens + m_panel.closes, 0);
    QVERIFY(m_ws->received.isEmpty());

    // Same user and name, a room on one side only: different people.
    QVERIFY(!(InviteRecipient{"u1", "Ann", QStringLiteral("r1")} == InviteRecipient{"u1", "Ann", std::nullopt}));
    QVERIFY((InviteRecipient{"u1", "Ann", std::nullopt} == InviteRecipient{"u1", "Ann", std::nullopt}));
}

// ---- one-to-one ------------------------------------------------------------------

void TestContactPicker::oneOnOneContactSendsLink()
{
    auto view = makeView(ContactPickerMode::oneOnOne);
    auto *row = child<ContactRow>(*view, "contact:u2");
    QCOMPARE(row->trailingMark(), QStringLiteral("video.fill"));

    // No live call: the old panel is closed first and a new call made.
    QTest::mouseClick(row, Qt::LeftButton);
    // The fake panel was not open, yet one close is recorded, because close() counts every
    // request.
    QCOMPARE(m_panel.closes, 1);
    QCOMPARE(m_panel.opens, 1);
    const QString link = *m_call->callURL();
    QVERIFY(link.contains(QLatin1String("/call/")));
    QCOMPARE(QGuiApplication::clipboard()->text(), link);
    QCOMPARE(m_dismissed, 1);
    QVERIFY(!view->isSending());
    QVERIFY(m_ws->waitForFrames(1, 3000));
    // The first frame must be the chat message itself, addressed to the room of the tapped contact
    // and holding the same link that went to the clipboard.
    const QJsonObject sent = QJsonDocument::fromJson(m_ws->received.first().toUtf8()).object();
    QCOMPARE(sent.value(QStringLiteral("type")).toString(), QStringLiteral("message.send"));
    QCOMPARE(sent.value(QStringLiteral("room_id")).toString(), QStringLiteral("r2"));
    QCOMPARE(sent.value(QStringLiteral("content")).toString(), ChatManager::callLinkText(QStringLiteral("hosty"), link));
    QVERIFY(m_ws->connections.first().url().toString().contains(kToken));

    // The call is waiting with its link: it stays and its link goes out again.
    QTest::mouseClick(child<ContactRow>(*view, "contact:u1"), Qt::LeftButton);
    // The counters tell the two paths apart. Reusing the waiting call raises opens alone and the
    // link stays the same; a fresh call would have raised closes too.
    QCOMPARE(m_panel.closes, 1);
    QCOMPARE(m_panel.opens, 2);
    QCOMPARE(*m_call->callURL(), link);
    QVERIFY(m_ws->waitForFrames(2, 3000));
    QCOMPARE(QJsonDocument::fromJson(m_ws->received.last().toUtf8()).object().value(QStringLiteral("room_id")).toString(),
             QStringLiteral("r1"));

    // After the call ended a fresh one replaces it.
    m_call->endCall();
    // The call was ended on the model and not through the panel, so the panel's flag is brought
    // into line by hand.
    m_panel.visible = false;
    QTest::mouseClick(child<ContactRow>(*view, "contact:u1"), Qt::LeftButton);
    QCOMPARE(m_panel.closes, 2);
    QVERIFY(*m_call->callURL() != link);
    QCOMPARE(QGuiApplication::clipboard()->text(), *m_call->callURL());

    // No call comes of opening the panel: nothing copied or sent, dismissed all the same.
    QVERIFY(m_ws->waitForFrames(3, 3000));
    // Waiting for the third frame first means that every message due so far has arrived, so the
    // count at the end can only grow through the next tap. With no callback to open the panel,
    // that tap finds no call to take a link from.
    view->openCallPanel = {};
    m_call->endCall();
    // An ended call turns idle only after the 50 ms reset delay. Tapping earlier would test a
    // different state.
    QVERIFY(QTest::qWaitFor([&] { return m_call->callState() == CallState::idle; }, 2000));
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(child<ContactRow>(*view, "contact:u1"), Qt::LeftButton);
    // One dismissal for each of the four taps on a contact.
    QCOMPARE(m_dismissed, 4);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    QTest::qWait(200);
    QCOMPARE(m_ws->received.size(), 3);
}

void TestContactPicker::oneOnOneSearchHitCopiesThenDismisses()
{
    m_http->on("GET", QStringLiteral("/user/search"), FakeResponse::json(200, hits({{"h1", "hana", "Hana Mori"}})));
    auto view = makeView(ContactPickerMode::oneOnOne);
    type(*view, QStringLiteral("hana"));
    QVERIFY(QTest::qWaitFor([&] { return view->searchResults().size() == 1; }, 2000));
    auto *row = child<SearchResultRow>(*view, "searchResult:h1");
    QCOMPARE(row->line(3)->text(), QStringLiteral("CALL + COPY LINK"));
    QCOMPARE(row->trailingMark(), QStringLiteral("link"));

    QTest::mouseClick(row, Qt::LeftButton);
    QCOMPARE(m_panel.opens, 1);
    QCOMPARE(QGuiApplication::clipboard()->text(), *m_call->callURL());
    QCOMPARE(view->copiedForUsername(), std::optional<QString>(QStringLiteral("hana")));
    QVERIFY(view->isSending());
    QVERIFY(child<QWidget>(*view, "sendingLayer")->isVisible());
    // Looked up again by name and not taken from the earlier pointer, as the tap may have led the
    // view to rebuild its rows.
    auto *copied = child<SearchResultRow>(*view, "searchResult:h1");
    QCOMPARE(copied->line(3)->text(), QStringLiteral("LINK COPIED"));
    QCOMPARE(copied->trailingMark(), QStringLiteral("checkmark"));
    // Unlike a tap on a contact, this one keeps the picker open for the 150 ms of copiedDismissMs,
    // so that the confirmation can be read.
    QCOMPARE(m_dismissed, 0);

    QVERIFY(QTest::qWaitFor([&] { return m_dismissed == 1; }, 2000));
    QVERIFY(!view->isSending());
    QVERIFY(!child<QWidget>(*view, "sendingLayer")->isVisible());
    QTest::qWait(100);
    QVERIFY(m_ws->received.isEmpty()); // a search hit may have no chat room: nothing sent

    // Dismissed by hand and shown again before the delay ends: the new card stays.
    QTest::mouseClick(child<SearchResultRow>(*view, "searchResult:h1"), Qt::LeftButton);
    // Hiding must cancel the pending dismissal. The wait of 300 ms covers twice the delay, so a
    // timer left running would raise the count to 2 and close a card the user has just reopened.
    view->hide();
    view->show();
    QVERIFY(!view->isSending());
    QTest::qWait(300);
    QCOMPARE(m_dismissed, 1);
}

void TestContactPicker::copyLinkOnly_data()
{
    QTest::addColumn<ContactPickerMode>("mode");
    QTest::addColumn<bool>("panelVisible");
    QTest::newRow("one-on-one, panel open") << ContactPickerMode::oneOnOne << true;
    QTest::newRow("one-on-one, no panel") << ContactPickerMode::oneOnOne << false;
    QTest::newRow("group") << ContactPickerMode::groupInvite << false;
    QTest::newRow("voice") << ContactPickerMode::voiceInvite << false;
}

void TestContactPicker::copyLinkOnly()
{
    QFETCH(ContactPickerMode, mode);
    QFETCH(bool, panelVisible);
    std::optional<QString> before;
    if (panelVisible) {
        // Opening the panel here makes the call and already counts as one open, which is why two
        // are expected later with a panel and one without.
        m_panel.open();
        before = m_call->callURL();
    }
    auto view = makeView(mode, false);
    QTest::mouseClick(child<QAbstractButton>(*view, "secondaryButton"), Qt::LeftButton);
    QCOMPARE(m_dismissed, 1);
    QCOMPARE(m_panel.closes, 0);
    // In one-to-one mode the picker finds or makes the call and copies its link itself. In the
    // room modes it only reports the wish through onCopyLinkOnly; as that callback merely counts
    // here, the clipboard stays empty.
    if (mode == ContactPickerMode::oneOnOne) {
        QCOMPARE(m_copiedOnly, 0);
        QCOMPARE(m_panel.opens, panelVisible ? 2 : 1);
        if (before)
            QCOMPARE(m_call->callURL(), before);
        QCOMPARE(QGuiApplication::clipboard()->text(), *m_call->callURL());
    } else {
        QCOMPARE(m_copiedOnly, 1);
        QCOMPARE(m_panel.opens, 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    }
}

// Backdrop, close button, "cancel" and Escape all dismiss; showing again resets.
void TestContactPicker::waysOutAndReset()
{
    auto view = makeView(ContactPickerMode::groupInvite);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(m_dismissed, 1);
    // Both clicks are aimed at the view itself, so it is the position that has to tell the card
    // from the backdrop.
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, view->card()->geometry().center());
    QCOMPARE(m_dismissed, 1); // a tap on the card is not a tap on the backdrop
    QTest::mouseClick(child<QAbstractButton>(*view, "closeButton"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(*view, "cancelButton"), Qt::LeftButton);
    QTest::keyClick(view.get(), Qt::Key_Escape);
    // One from the backdrop, then the close button, "cancel" and Escape: four in all.
    QCOMPARE(m_dismissed, 4);
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("sendingLayer"))->isVisible());

    QTest::mouseClick(child<QAbstractButton>(*view, "contact:u1"), Qt::LeftButton);
    type(*view, QStringLiteral("an"));
    // Makes sure the search has really gone out, so the reset is tried with a search started and
    // not merely with text in the field.
    QVERIFY(QTest::qWaitFor([&] { return m_http->requestsTo(QStringLiteral("/user/search")).size() == 1; }, 2000));
    view->hide();
    view->show();
    QVERIFY(view->selectedContactIds().isEmpty());
    QCOMPARE(view->searchText(), QString());
    QCOMPARE(child<QLineEdit>(*view, "searchField")->text(), QString());
    QVERIFY(view->searchResults().isEmpty());
    QCOMPARE(child<QAbstractButton>(*view, "primaryButton")->text(), QStringLiteral("START & INVITE"));
    QCOMPARE(shownRows(*view).size(), 3);
}

// ---- rows ---------------------------------------------------------------------------

void TestContactPicker::rowLooks()
{
    // The fields used here are, in order, user id, room id, user name, full name, avatar address
    // and last message.
    const FloopContact full{"u1", "r1", "ann", QStringLiteral("\u00E9mile Zola"), std::nullopt,
                            QStringLiteral("a very long last message that cannot fit on one line of the row at all"),
                            std::nullopt};
    ContactRow a(full, false, false, {});
    a.resize(240, a.sizeHint().height());
    a.show();
    QCOMPARE(a.line(1)->text(), QStringLiteral("\u00E9mile Zola"));
    QCOMPARE(a.line(2)->text(), QStringLiteral("@ann"));
    // text() would still be the full message; shownText() is what fits in the 240 pixels, cut with
    // an ellipsis.
    QVERIFY(a.line(3)->shownText().endsWith(QChar(0x2026)));
    QCOMPARE(a.avatar()->initials(), QStringLiteral("\u00C9"));
    QVERIFY(!a.avatar()->showsPicture());

    const FloopContact bare{"u2", "r2", "", "", QStringLiteral("not a url"), QStringLiteral(""), std::nullopt};
    // The two flags say whether invitees are being collected and whether this row is chosen, so
    // true and false give the "unselected" mark.
    ContactRow b(bare, true, false, {});
    QCOMPARE(b.line(1)->text(), QString());
    // With no user name the second line is a single space and not a lone "@". An empty last
    // message, by contrast, creates no third line at all.
    QCOMPARE(b.line(2)->text(), QStringLiteral(" "));
    QVERIFY(!b.line(3));
    QCOMPARE(b.avatar()->initials(), QString());
    QCOMPARE(b.trailingMark(), QStringLiteral("unselected"));

    // The user name starts with a flag made of two code points. The initial has to keep both,
    // since the first one alone is no flag.
    const FloopUserResult nameless{"h1", "\U0001F1E9\U0001F1EAzed", "", "", false};
    SearchResultRow s(nameless, false, false, false, {});
    QCOMPARE(s.line(1)->text(), nameless.username);
    QCOMPARE(s.line(2)->text(), QStringLiteral("@") + nameless.username);
    QCOMPARE(s.avatar()->initials(), QStringLiteral("\U0001F1E9\U0001F1EA"));
    QCOMPARE(s.look().line3Color, [] {
        QColor c = Theme::paper();
        c.setAlphaF(0.30f);
        return c;
    }());
    SearchResultRow copied(nameless, true, false, false, {});
    QCOMPARE(copied.look().border, [] {
        QColor c = Theme::accentBlue();
        c.setAlphaF(0.40f);
        return c;
    }());
    QCOMPARE(copied.look().line3Color, Theme::accentBlue());

    int taps = 0;
    // The mark comes from the last flag given to the constructor and not from the click; the row
    // itself just runs the callback, once per click.
    SearchResultRow tappable(nameless, false, true, true, [&taps] { ++taps; });
    tappable.resize(240, tappable.sizeHint().height());
    tappable.show();
    QTest::mouseClick(&tappable, Qt::LeftButton, {}, tappable.avatar()->geometry().center());
    QCOMPARE(taps, 1);
    QCOMPARE(tappable.trailingMark(), QStringLiteral("selected"));
}

void TestContactPicker::emojiAreDrawnInColour_data()
{
    QTest::addColumn<QString>("text");
    // False turns the check round: such a text must not show a single coloured pixel.
    QTest::addColumn<bool>("emoji");
    QTest::newRow("rainbow flag (joined)") << QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308") << true;
    QTest::newRow("transgender flag (joined)") << QStringLiteral("\U0001F3F3\uFE0F\u200D\u26A7\uFE0F") << true;
    QTest::newRow("country flag") << QStringLiteral("\U0001F1E9\U0001F1EA") << true;
    // A base character directly followed by a skin tone, without the U+200D joiner of the other
    // sequences. Both kinds can fall apart into two glyphs if the parts are drawn with different
    // fonts.
    QTest::newRow("victory hand, skin tone") << QStringLiteral("\u270C\U0001F3FD") << true;
    QTest::newRow("woman with ball, skin tone (joined)") << QStringLiteral("\u26F9\U0001F3FD\u200D\u2640\uFE0F") << true;
    QTest::newRow("woman technologist (joined)") << QStringLiteral("\U0001F469\u200D\U0001F4BB") << true;
    QTest::newRow("heart on fire (joined)") << QStringLiteral("\u2764\uFE0F\u200D\U0001F525") << true;
    QTest::newRow("grinning face") << QStringLiteral("\U0001F600") << true;
    // The emoji font has digits, signs and arrows in emoji style: text keeps its own font.
    QTest::newRow("digits and signs") << QStringLiteral("42 #1 *7 \u00A9\u00AE\u2122 \u2194 \u263A") << false;
}

// An emoji in a name or a message is one picture in colour: not grey, and not
// a grey piece beside a coloured one (a joined sequence or a skin tone falling
// apart). Text around it keeps the text font.
void TestContactPicker::emojiAreDrawnInColour()
{
    QFETCH(QString, text);
    QFETCH(bool, emoji);
    // The same text serves as full name and last message, so one row covers the name line, the
    // message line and the initial in the avatar.
    const FloopContact contact{"u1", "r1", "ann", text, std::nullopt, text, std::nullopt};
    ContactRow row(contact, false, false, {});
    const FloopUserResult user{"h1", "ann", text, "", false};
    SearchResultRow hit(user, false, false, false, {});
    // The two rows have different types, so they are cast to their common base to fit in one list.
    // They are shown so that they have been laid out before being rendered.
    for (ContactPickerRow *r : {static_cast<ContactPickerRow *>(&row), static_cast<ContactPickerRow *>(&hit)}) {
        r->resize(260, r->sizeHint().height());
        r->show();
    }
    const QList<std::pair<QString, QWidget *>> shown{{QStringLiteral("contact name"), row.line(1)},
                                                    {QStringLiteral("last message"), row.line(3)},
                                                    {QStringLiteral("search hit name"), hit.line(1)},
                                                    {QStringLiteral("initial"), row.avatar()}};
    for (const auto &[where, widget] : shown) {
        const Ink ink = inkOf(widget);
        if (!emoji) {
            QVERIFY2(ink.coloured == 0, qPrintable(where));
            continue;
        }
        // A few stray tinted pixels from antialiasing are not enough; at least ten are needed to
        // count as a coloured picture.
        QVERIFY2(ink.coloured >= 10, qPrintable(where + QStringLiteral(": %1 pixels in colour").arg(ink.coloured)));
        if (widget == row.avatar())
            continue; // the circle's ring is ink too
        // The limit is 1.6 times the font size: at 15 pixels that is 24, so one picture about as
        // wide as the font is high passes and two side by side, about 30, do not. pixelSize() is
        // -1 for a font set in points, so the rows must keep setting their fonts in pixels.
        const int size = widget->font().pixelSize();
        QVERIFY2(ink.width() <= size * 8 / 5,
                 qPrintable(where + QStringLiteral(": %1 pixels wide at %2 pixels").arg(ink.width()).arg(size)));
    }
    // The text must come through uncut and unchanged, and the initial must take the whole joined
    // sequence and not its first code point.
    QCOMPARE(row.line(1)->shownText(), text);
    QCOMPARE(row.avatar()->initials(), Text::graphemePrefix(text, 1).toUpper());
}

void TestContactPicker::avatars()
{
    m_http->on("GET", QStringLiteral("/a.png"), FakeResponse{200, pngBytes(QColor(255, 0, 0)), {{"Content-Type", "image/png"}}});
    m_http->on("GET", QStringLiteral("/broken.png"), FakeResponse::text(200, "not an image"));
    const QString base = m_http->baseUrl();
    ContactRow loaded(FloopContact{"u1", "r1", "ann", "Ann", base + QStringLiteral("/a.png"), {}, {}}, false, false, {});
    ContactRow broken(FloopContact{"u2", "r2", "bo", "Bo", base + QStringLiteral("/broken.png"), {}, {}}, false, false, {});
    // A local file address, which must not be loaded as an avatar; the row keeps showing the
    // initial.
    ContactRow local(FloopContact{"u3", "r3", "cy", "Cy", QStringLiteral("file:///etc/hostname"), {}, {}}, false, false, {});
    QVERIFY(QTest::qWaitFor([&] { return loaded.avatar()->showsPicture(); }, 3000));
    // The good picture has arrived at this point; the extra time lets the reply with the
    // unreadable picture come in too, so the checks that follow are not simply early.
    QTest::qWait(100);
    QVERIFY(!broken.avatar()->showsPicture());
    QVERIFY(!local.avatar()->showsPicture());
    QCOMPARE(broken.avatar()->initials(), QStringLiteral("B"));

    // Shown without colour, a little more contrast; loaded once for every row.
    const QImage toned = *ContactAvatarCache::instance().image(QUrl(base + QStringLiteral("/a.png")));
    const QRgb px = toned.pixel(2, 2);
    QCOMPARE(qRed(px), qGreen(px));
    QCOMPARE(qGreen(px), qBlue(px));
    // For pure red the grey value is 0.2126 * 255 = 54.2. Stretched by 1.1 around the middle 127.5
    // this gives (54.2 - 127.5) * 1.1 + 127.5 = 46.9, rounded to 47. Darker inputs can fall below
    // 0, hence the bounds.
    QCOMPARE(qRed(px), qBound(0, int(std::lround((0.2126 * 255 - 127.5) * 1.1 + 127.5)), 255));
    ContactRow again(FloopContact{"u4", "r4", "an", "An", base + QStringLiteral("/a.png"), {}, {}}, false, false, {});
    // Checked without any waiting: a picture already in the cache has to be there as soon as the
    // row is built, and the request count stays at 1.
    QVERIFY(again.avatar()->showsPicture());
    QCOMPARE(m_http->requestsTo(QStringLiteral("/a.png")).size(), 1);
}

// Pictures to look at (not compared): set FG_PICKER_SNAPSHOTS to a folder.
void TestContactPicker::snapshots()
{
    // Each state at the popup's size: nothing cut, nothing overlapping. The
    // pictures go to the test's own temporary folder for a person to look at.
    auto check = [](QWidget *view, const QString &name) {
        QCoreApplication::processEvents();
        const QStringList problems = LayoutCheck::problems(view);
        LayoutCheck::savePicture(view, name);
        QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
    };
    m_http->on("GET", QStringLiteral("/user/search"),
               FakeResponse::json(200, hits({{"h1", "hana", "Hana Mori"}, {"h2", "olo", ""}})));
    auto one = makeView(ContactPickerMode::oneOnOne);
    QTest::qWait(30);
    check(one.get(), QStringLiteral("picker-one"));
    type(*one, QStringLiteral("o"));
    // One letter starts no search, so a short wait for the layout is enough here.
    QTest::qWait(30);
    check(one.get(), QStringLiteral("picker-one-filter"));
    auto group = makeView(ContactPickerMode::groupInvite);
    QTest::mouseClick(child<QAbstractButton>(*group, "contact:u1"), Qt::LeftButton);
    type(*group, QStringLiteral("ha"));
    QVERIFY(QTest::qWaitFor([&] { return group->searchResults().size() == 2; }, 2000));
    QTest::mouseClick(child<QAbstractButton>(*group, "searchResult:h2"), Qt::LeftButton);
    QTest::qWait(30);
    check(group.get(), QStringLiteral("picker-group"));
    // A chat manager that never loads anything gives the empty state without touching the shared
    // one. It is declared before the view that points to it, so it is destroyed after it.
    ChatManager emptyChat;
    ContactPickerView voice(&emptyChat, m_call.get(), m_account.get(), kToken, ContactPickerMode::voiceInvite);
    voice.resize(460, 600);
    voice.show();
    QTest::qWait(30);
    check(&voice, QStringLiteral("picker-voice-empty"));
    // type() adds to the field, so without clearing the "o" from above the query would become
    // "oha".
    one->setSearchText(QString());
    type(*one, QStringLiteral("ha"));
    QVERIFY(QTest::qWaitFor([&] { return one->searchResults().size() == 2; }, 2000));
    QTest::mouseClick(child<QAbstractButton>(*one, "searchResult:h1"), Qt::LeftButton);
    // Must stay well below the 150 ms dismiss delay, as the "copied" state is pictured while it
    // lasts.
    QTest::qWait(30);
    check(one.get(), QStringLiteral("picker-one-copied"));

    const QStringList names{"xmark", "magnifyingglass", "xmark.circle.fill", "video.fill", "link", "checkmark",
                            "paperplane.fill", "doc.on.doc"};
    // One cell of 56 pixels per symbol, each symbol 48 pixels in size with a margin of 4: eight
    // names give a strip 448 pixels wide.
    QImage strip(56 * int(names.size()), 56, QImage::Format_ARGB32);
    strip.fill(Theme::bg());
    QPainter p(&strip);
    for (int i = 0; i < names.size(); ++i)
        p.drawPixmap(56 * i + 4, 4, ContactPickerLook::symbol(names[i], 48, Theme::paper()));
    // The painter has to let go of the image before it is saved and its pixels are read.
    p.end();
    strip.save(QDir::temp().filePath(QStringLiteral("picker-symbols.png")));
    // Every symbol the picker uses is drawn (a missing one would leave its cell blank).
    for (int i = 0; i < names.size(); ++i) {
        bool inked = false;
        // Looks only inside the symbol's own area and stops at the first pixel that differs from
        // the background. For the third symbol, i = 2, that is x from 116 to 163 and y from 4 to
        // 51.
        for (int y = 4; y < 52 && !inked; ++y)
            for (int x = 56 * i + 4; x < 56 * i + 52 && !inked; ++x)
                inked = strip.pixelColor(x, y) != QColor(Theme::bg());
        QVERIFY2(inked, qPrintable(names[i]));
    }
}

// Creates the application object that widgets need and runs the test slots. The .moc file is
// included because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestContactPicker)
#include "tst_contactpicker.moc"
