/*
 * Builds a ContentView, clicks its widgets or calls its hooks, and checks both what it shows and
 * what it asks of the managers behind it. Before each test init() makes a temporary home, fake
 * HTTP and WebSocket servers and fresh managers that are pointed at them, and cleanup() undoes
 * this in reverse. services() lends those managers to a view as raw pointers, so a view has to be
 * gone before cleanup(); being a local of its test, it is. User name and token travel through
 * Settings and KeychainHelper, which are shared by the whole process. Where a test replaces one of
 * the view's std::function hooks, it does so to record the arguments or to keep an action from
 * leaving the test.
 */
#include "CallManager.h"
#include "CallWindow.h"
#include "ChatManager.h"
#include "ContactPickerView.h"
#include "ContentBackdrop.h"
#include "ContentView.h"
#include "DraggablePanel.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FakeUploadPlatform.h"
#include "FakeWebSocketServer.h"
#include "FloopAccount.h"
#include "FloopUploader.h"
#include "KeychainHelper.h"
#include "Log.h"
#include "NimboLibrary.h"
#include "NimboManager.h"
#include "NimboOnboardingView.h"
#include "NimboView.h"
#include "PeakResident.h"
#include "ProfileAvatar.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "RecentRecording.h"
#include "RegularFile.h"
#include "Settings.h"
#include "ShellStyle.h"
#include "SfuRoomWindow.h"
#include "SidebarButton.h"
#include "Symbols.h"
#include "TestHome.h"
#include "Theme.h"
#include "UpdateChecker.h"

#include <QScopeGuard>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include "DekClampedText.h"
#include "LayoutCheck.h"

#include <QTest>
#include <cstring>

namespace {
// A token whose payload carries `exp` seconds from now.
QString jwt(qint64 secondsFromNow)
{
    // The expiry is an absolute time in seconds, so the argument may be negative: jwt(3600) is
    // good for an hour, jwt(-60) ran out a minute ago.
    const QJsonObject payload{{QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + secondsFromNow}};
    // The payload is the middle of three parts joined by dots, in base64url without padding, as
    // the JWT format requires. The first and last parts are fixed text, so two tokens made here
    // differ in their expiry alone, and the last part is not computed from the payload.
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64(
               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".c2ln");
}

// Writes the name straight into the settings under the key FloopAccount names. The tests here call
// it before they build the view, so the name is in place when the view is made.
void setUsername(const QString &name)
{
    Settings::setValue(FloopAccount::usernameKey, name);
}

// The view at its real size: nothing cut, nothing overlapping; a picture goes
// to the test's own temporary folder.
void checkLayout(QWidget *w, const QString &name)
{
    // Layout requests and show events still in the queue are handled first; measuring before that
    // would judge geometry that is about to change.
    QCoreApplication::processEvents();
    const QStringList problems = LayoutCheck::problems(w);
    // The picture is saved before the check, so a failing layout leaves one to look at. QVERIFY2
    // returns from this helper alone: the test is marked as failed, but its caller goes on with
    // the next statement.
    LayoutCheck::savePicture(w, QStringLiteral("fg-shell-") + name);
    QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
}

// Every text the widgets under `root` can show, hidden ones included.
QStringList allTexts(QWidget *root)
{
    // findChildren goes down through all levels but leaves out `root` itself, so a text set on the
    // root widget is not in the list. Tooltips and window titles are taken from every descendant,
    // whatever its type, while label, button and placeholder texts depend on the cast.
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (auto *l = qobject_cast<QLabel *>(w))
            texts << l->text();
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            texts << b->text();
        if (auto *e = qobject_cast<QLineEdit *>(w))
            texts << e->placeholderText();
        texts << w->toolTip() << w->windowTitle();
    }
    // Most widgets have no tooltip or window title and add empty strings; dropping them keeps the
    // joined text readable in a failure message.
    texts.removeAll(QString());
    return texts;
}

QByteArray contentsOf(const RegularFile &file)
{
    // The buffer may start uninitialized because it is cut to the number of bytes really read. A
    // negative result from readAt counts as 0, so a failed read gives an empty array, which then
    // differs from the expected contents, instead of leaving stray bytes in the comparison.
    QByteArray bytes(file.size(), Qt::Uninitialized);
    bytes.resize(qMax<qint64>(0, file.readAt(bytes.data(), bytes.size(), 0)));
    return bytes;
}

QString labelText(QWidget *root, const QString &name)
{
    // A label that does not exist, or a widget of that name that is not a QLabel, gives a visible
    // marker text. The QCOMPARE around the call then fails with that text in its message rather
    // than crashing on a null pointer.
    auto *l = root->findChild<QLabel *>(name);
    return l ? l->text() : QStringLiteral("<missing>");
}
} // namespace

// Qt Test runs the private slots as tests, apart from init(), cleanup() and the slots ending in
// _data, which supply rows to the test of the same name. init() and cleanup() run around every row
// too, so no row sees the account, token or requests of the row before. The members are pointers
// so that each run can make them anew.
class TestContentView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void tabsSettingsAndBackdrop();
    void sidebarFocusMarkOnlyFromTheKeyboard();
    void aHiddenFocusGoesToTheSelectedTabUnmarked();
    void nimboTabGetsTheUsersDetails();
    void agentSetupFailureFitsThePopup_data();
    void agentSetupFailureFitsThePopup();
    void avatarInitial_data();
    void avatarInitial();
    void mastheadAndUpdateBanner();
    void homeTilesCallTheirManagers();
    void shortcutTextsNameTheKeysPressedHere();
    void quickFloopClosesThePopoverFirst();
    void contactPickerOpensOverHome();
    void quickFloopStartsUnlessAReelIsBusy();
    void sessionNoticeAndSignIn();
    void uploadSection();
    void agentTestNeedsAToken();
    void panelHooksUseTheViewsObjects();
    void recentRecordingIsPostedFromItsFile();
    void groupName_data();
    void groupName();
    void roomInvitationCopiesTheLinkAndInvites();
    void signOutFromSettings();
    void symbolsDrawnOnceAsTheIconEngineDraws_data();
    void symbolsDrawnOnceAsTheIconEngineDraws();

private:
    ContentView::Services services();
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_http;
    std::unique_ptr<FakeWebSocketServer> m_ws;
    std::unique_ptr<FloopAccount> m_account;
    std::unique_ptr<FloopUploader> m_uploader;
    std::unique_ptr<ChatManager> m_chat;
    std::unique_ptr<CallManager> m_call;
    std::unique_ptr<CallWindow> m_callWindow;
    std::unique_ptr<SfuRoomWindow> m_roomWindow;
    std::unique_ptr<UpdateChecker> m_updater;
    std::unique_ptr<NimboLibrary> m_library;
};

void TestContentView::init()
{
    // The home comes first, since what is made after it may read or write files there. The
    // library's recordings folder, for one, is a path inside it.
    m_home = std::make_unique<TestHome>();
    m_http = std::make_unique<FakeHttpServer>();
    m_ws = std::make_unique<FakeWebSocketServer>();
    // The order matters: the servers have to exist before their addresses are known, the variables
    // have to be set before Endpoints::reload() reads them, and the managers are built after that
    // so that they find the fakes' addresses.
    qputenv("FG_PLATFORM_API_URL", m_http->baseUrl().toUtf8());
    qputenv("FG_PROGRAM_WEB_URL", m_http->baseUrl().toUtf8());
    qputenv("FG_CHAT_SOCKET_URL", m_ws->baseUrl().toUtf8());
    Endpoints::reload();
    // The token store is static and outlives a test, so it is read again now that the temporary
    // home is in place. Without this a token set by the previous test could still be held in
    // memory.
    KeychainHelper::reloadFromDisk();
    m_account = std::make_unique<FloopAccount>();
    m_uploader = std::make_unique<FloopUploader>();
    m_chat = std::make_unique<ChatManager>();
    m_call = std::make_unique<CallManager>();
    m_callWindow = std::make_unique<CallWindow>();
    m_roomWindow = std::make_unique<SfuRoomWindow>();
    m_updater = std::make_unique<UpdateChecker>();
    m_library = std::make_unique<NimboLibrary>(m_home->file(QStringLiteral("recordings")));
}

void TestContentView::cleanup()
{
    // Members go in the exact reverse of the order in which init() made them, so the managers are
    // gone before the servers they talk to and the servers before the home.
    m_library.reset();
    m_updater.reset();
    m_roomWindow.reset();
    m_callWindow.reset();
    m_call.reset();
    m_chat.reset();
    m_uploader.reset();
    m_account.reset();
    m_ws.reset();
    m_http.reset();
    // With the variables unset, the reload takes the endpoints back from the servers that have
    // just gone. The token store is reloaded after the home is removed, so nothing from that home
    // stays in memory for the next test.
    qunsetenv("FG_PLATFORM_API_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    qunsetenv("FG_CHAT_SOCKET_URL");
    Endpoints::reload();
    m_home.reset();
    KeychainHelper::reloadFromDisk();
}

ContentView::Services TestContentView::services()
{
    // The pointers are borrowed; the fixture keeps ownership. nimboManager, quickFloop and
    // quickFloopReel are not filled in here, so a test that needs one of them sets it on its own
    // copy, and quickFloopClosesThePopoverFirst relies on there being no quick floop.
    ContentView::Services s;
    s.uploader = m_uploader.get();
    s.callManager = m_call.get();
    s.chatManager = m_chat.get();
    s.callWindow = m_callWindow.get();
    s.account = m_account.get();
    s.sfuRoomWindow = m_roomWindow.get();
    s.updateChecker = m_updater.get();
    s.library = m_library.get();
    return s;
}

void TestContentView::sidebarFocusMarkOnlyFromTheKeyboard()
{
    QWidget host;
    auto *button = new SidebarButton(QStringLiteral("house"), QString(), QStringLiteral("Home"), &host);
    // No layout manages the button inside the bare host, so it has to be given its size by hand
    // before it is grabbed.
    button->resize(button->sizeHint());
    host.show();
    // The unfocused look is kept as the reference: the mark must change the picture when it comes
    // and leave these same pixels when it goes.
    const QImage plain = button->grab().toImage();
    // The events are sent straight to the button, which lets the test choose the focus reason and
    // does not depend on the window system handing over the focus.
    auto focus = [&](QEvent::Type type, Qt::FocusReason reason) {
        QFocusEvent event(type, reason);
        QApplication::sendEvent(button, &event);
    };
    // The window's activation gives the first button the focus: no mark, no repaint.
    focus(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QVERIFY(!button->showsFocusMark());
    focus(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    // Tabbing to it shows where the keyboard is.
    focus(QEvent::FocusIn, Qt::TabFocusReason);
    QVERIFY(button->showsFocusMark());
    // Comparing pictures as well as the flag proves that the mark is really painted, not only
    // remembered.
    QVERIFY(button->grab().toImage() != plain);
    focus(QEvent::FocusOut, Qt::TabFocusReason);
    QVERIFY(!button->showsFocusMark());
    QCOMPARE(button->grab().toImage(), plain);
}

// A widget of the page that goes away with the focus in it (the page rebuilt,
// a card removed) leaves no keyboard mark on a tab that is not selected.
void TestContentView::aHiddenFocusGoesToTheSelectedTabUnmarked()
{
    ContentView view(services());
    view.makeSettingsView = [](QWidget *parent, std::function<void()>) { return new QLineEdit(parent); };
    view.show();
    // hasFocus() is true only for a widget in the active window. Without activating the view and
    // waiting for it, the focus checks in the loop below would fail whatever the view did.
    QApplication::setActiveWindow(&view);
    QVERIFY(QTest::qWaitForWindowActive(&view));
    auto *library = view.findChild<SidebarButton *>("tab.library");
    QTest::mouseClick(library, Qt::LeftButton);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("libraryPage"));
    // Collects the names of all marked sidebar buttons, so one comparison with an empty list
    // covers every tab and a failure names the tab that was marked.
    const auto marked = [&] {
        QStringList out;
        for (SidebarButton *b : view.findChildren<SidebarButton *>())
            if (b->showsFocusMark())
                out << b->objectName();
        return out;
    };
    // Two different buttons of the page take the focus in turn, because where Qt moves the focus
    // when its widget is hidden depends on the place in the focus chain. Hiding the page forces
    // that move, and the view must end with the focus on the selected tab, Library, with no mark
    // anywhere. The page is shown again at the end of each round so that the next button can take
    // the focus.
    for (const char *name : {"filter.Calls", "filter.All"}) {
        auto *inPage = view.currentPage()->findChild<QPushButton *>(QString::fromLatin1(name));
        QVERIFY2(inPage, name);
        inPage->setFocus(Qt::MouseFocusReason);
        QVERIFY(inPage->hasFocus());
        view.currentPage()->hide();
        QCOMPARE(marked(), QStringList());
        QCOMPARE(QApplication::focusWidget(), library);
        view.currentPage()->show();
    }
    // Tabbing on from there marks where the keyboard is.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(!marked().contains(QStringLiteral("tab.calls")));
}

void TestContentView::tabsSettingsAndBackdrop()
{
    ContentView view(services());
    view.makeSettingsView = [](QWidget *parent, std::function<void()>) { return new QLabel("settings", parent); };
    view.show();
    QCOMPARE(view.size(), QSize(460, 600));
    auto *home = view.findChild<SidebarButton *>("tab.calls");
    auto *nimbo = view.findChild<SidebarButton *>("tab.nimbo");
    auto *library = view.findChild<SidebarButton *>("tab.library");
    QVERIFY(home && nimbo && library);
    // First display: Home, marked in the selection colour.
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("homePage"));
    QCOMPARE(home->labelColor(), Theme::accentBlue());
    QCOMPARE(nimbo->labelColor(), Theme::silver());
    QCOMPARE(library->labelColor(), Theme::silver());
    auto *backdrop = view.findChild<ContentBackdrop *>();
    QCOMPARE(backdrop->pictureName(), QStringLiteral("model-shades-bw"));
    // Decoded off the GUI thread, it still arrives.
    QTRY_VERIFY(backdrop->hasPicture());
    checkLayout(&view, "home");

    QTest::mouseClick(library, Qt::LeftButton);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("libraryPage"));
    // A QPointer turns null when its widget is deleted. It is checked further down, after settings
    // have covered the tab and gone again, to show that the Library page then on screen is a new
    // object; the check waits because the old page may be deleted only in a later turn of the
    // event loop.
    QPointer<QWidget> firstLibrary = view.currentPage();
    checkLayout(&view, "library-in-view");
    QCOMPARE(backdrop->pictureName(), QStringLiteral("glass-bg"));

    // The avatar opens settings over the tab, which stays marked; twice returns.
    auto *avatar = view.findChild<QPushButton *>("avatarButton");
    QTest::mouseClick(avatar, Qt::LeftButton);
    // Settings are a state of their own laid over the selected tab: the page changes, while the
    // tab's colour and the backdrop stay those of Library. That is what lets a second click on the
    // avatar return to the right page.
    QVERIFY(view.showSettings());
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("settingsPage"));
    QCOMPARE(library->labelColor(), Theme::accentBlue());
    QCOMPARE(backdrop->pictureName(), QStringLiteral("glass-bg"));
    QTest::mouseClick(avatar, Qt::LeftButton);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("libraryPage"));
    // A page is built afresh each time it comes on screen.
    QTRY_VERIFY(!firstLibrary);

    // Clicking the selected tab while settings are open closes them.
    QTest::mouseClick(avatar, Qt::LeftButton);
    QTest::mouseClick(library, Qt::LeftButton);
    QVERIFY(!view.showSettings());
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("libraryPage"));

    QTest::mouseClick(home, Qt::LeftButton);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("homePage"));
    // The lookup goes by raw name and is exact. "library" is found, but "Home", the title a user
    // reads, is not a raw name and gives nullopt, so a caller has to be ready for no result.
    QCOMPARE(ContentView::sidebarTabFromRaw(QStringLiteral("library")), ContentView::SidebarTab::library);
    QCOMPARE(ContentView::sidebarTabFromRaw(QStringLiteral("Home")), std::nullopt);
}

void TestContentView::nimboTabGetsTheUsersDetails()
{
    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-1"), KeychainHelper::accessTokenKey);
    ContentView view(services());
    QStringList args;
    std::function<void(std::function<void(bool)>)> test;
    // The hook runs when the tab's page is built, that is on the click, so what it records are the
    // values the view passes at that moment. Only a user name and a token were set, hence the
    // empty full name and avatar in the comparison below.
    view.makeNimboView = [&](NimboManager *, const QString &user, const QString &full, const QString &avatar,
                             const QString &token, std::function<void()>,
                             std::function<void(std::function<void(bool)>)> onTest) {
        args = {user, full, avatar, token};
        test = onTest;
        return new QLabel("hub");
    };
    view.show();
    QTest::mouseClick(view.findChild<SidebarButton *>("tab.nimbo"), Qt::LeftButton);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("nimboPage"));
    QCOMPARE(args, (QStringList{"ann", "", "", "tok-1"}));
    QCOMPARE(view.findChild<ContentBackdrop *>()->pictureName(), QStringLiteral("model-shades-studio"));
    QVERIFY(test);

    // By default the tab hosts the agent hub.
    NimboManager manager;
    ContentView::Services withAgent = services();
    withAgent.nimboManager = &manager;
    ContentView hubView(withAgent);
    hubView.show();
    QTest::mouseClick(hubView.findChild<SidebarButton *>("tab.nimbo"), Qt::LeftButton);
    QVERIFY(qobject_cast<NimboView *>(hubView.currentPage()));
    checkLayout(&hubView, "nimbo");
}

void TestContentView::agentSetupFailureFitsThePopup_data()
{
    QTest::addColumn<QString>("message");
    const QString sentence = QStringLiteral("The agent command could not be installed because npm reported that the "
                                            "package tarball was corrupted while it was being downloaded; ");
    // The rows differ in shape. The first has a blank line and a long address that offers few
    // places to break, the second is one long paragraph that has to wrap, and the third is a short
    // message that should fit easily.
    QTest::newRow("the agent command") << QStringLiteral("npm install failed: Claude CLI install failed. Make sure you "
                                                         "have internet access.\n\nnpm ERR! code E503\nnpm ERR! 503 "
                                                         "Service Unavailable - GET https://registry.npmjs.org/claude");
    QTest::newRow("one long line") << QString(sentence + sentence).trimmed();
    QTest::newRow("node") << QStringLiteral("npm install failed: Node.js download failed (HTTP 404)");
}

// The agent setup's failure in the popup at its real size: the whole message
// readable in its card, RETRY on screen, the log box dark like its card.
void TestContentView::agentSetupFailureFitsThePopup()
{
    QFETCH(QString, message);
    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-1"), KeychainHelper::accessTokenKey);
    NimboManager manager;
    ContentView::Services withAgent = services();
    withAgent.nimboManager = &manager;
    ContentView view(withAgent);
    view.show();
    QCOMPARE(view.size(), QSize(460, 600));
    QTest::mouseClick(view.findChild<SidebarButton *>("tab.nimbo"), Qt::LeftButton);
    auto *wizard = view.findChild<NimboOnboardingView *>();
    QVERIFY(wizard);
    int installs = 0;
    // The hook can be set only now, as the wizard comes into being with the tab's page. It counts
    // the requests, so nothing is really installed, and the failure is played to the wizard below
    // through the manager.
    wizard->installer = [&](const QString &, const QString &) { ++installs; };
    auto *setUp = wizard->findChild<QPushButton *>("setUpButton");
    QVERIFY(setUp && setUp->isVisible());
    QTest::mouseClick(setUp, Qt::LeftButton);
    QCOMPARE(installs, 1);
    // Twelve step lines and the failure's line give the log enough to scroll. Only the first line
    // of the message goes into the log; for the first row that is the part before the blank line,
    // while the card has to show all of it.
    QStringList log;
    for (int i = 0; i < 12; ++i)
        log << QStringLiteral("Installing step %1 of the agent's tools...").arg(i);
    log << QStringLiteral("\u274C ") + message.section(QLatin1Char('\n'), 0, 0);
    manager.setActivityLog(log);
    manager.setInstallProgress(0.3);
    // The failed step is set last, when the log and the progress are already those of a broken
    // install, so the wizard changes to its failure screen with everything in place.
    manager.setInstallStep(NimboManager::InstallStep::failed(message));
    // Positions measured while the step is still sliding would be wrong, so the test waits for the
    // whole animation and 100 ms more.
    QTest::qWait(NimboOnboardingView::stepAnimationMs + 100);
    QCoreApplication::processEvents();
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    // Saved before the checks that follow, as the first failing one ends the test and the final
    // checkLayout would not be reached.
    LayoutCheck::savePicture(&view, QStringLiteral("fg-shell-agent-setup-failed-") + tag);

    // Every line of the message is on screen in the card, not in a box one line high.
    auto *text = wizard->findChild<QLabel *>("failureMessage");
    QVERIFY(text && text->isVisible());
    QCOMPARE(text->text(), message);
    const QRect textOnView(text->mapTo(&view, QPoint(0, 0)), text->size());
    // heightForWidth gives the height the wrapped text needs at the label's present width. A lower
    // label would cut off its last lines even though text() still returns the whole message.
    QVERIFY2(text->height() >= text->heightForWidth(text->width()),
             qPrintable(QStringLiteral("message %1 px high, needs %2").arg(text->height()).arg(text->heightForWidth(text->width()))));
    // A label of full height can still be cut by a widget around it, such as a scroll area's
    // viewport, so each ancestor up to the view has to contain it. All rectangles are in the
    // view's coordinates: a text from y 300 to 420 inside a viewport that ends at 380 fails here.
    for (QWidget *p = text->parentWidget(); p && p != &view; p = p->parentWidget()) {
        const QRect shown(p->mapTo(&view, QPoint(0, 0)), p->size());
        QVERIFY2(shown.contains(textOnView),
                 qPrintable(QStringLiteral("the message is cut by %1").arg(LayoutCheck::describe(p))));
    }
    // In view with the wizard as it stands, not below its scrolling screen's fold.
    const QRect visible = QRect(wizard->mapTo(&view, QPoint(0, 0)), wizard->size()) & view.rect();
    QVERIFY2(visible.contains(textOnView),
             qPrintable(QStringLiteral("message at %1,%2 %3x%4, wizard shows %5,%6 %7x%8")
                            .arg(textOnView.x()).arg(textOnView.y()).arg(textOnView.width()).arg(textOnView.height())
                            .arg(visible.x()).arg(visible.y()).arg(visible.width()).arg(visible.height())));
    // RETRY whole, on the wizard under its scrolling screen.
    auto *retry = wizard->findChild<QPushButton *>("retryButton");
    QVERIFY(retry && retry->isVisible());
    const QRect retryOnView(retry->mapTo(&view, QPoint(0, 0)), retry->size());
    const QRect wizardOnView(wizard->mapTo(&view, QPoint(0, 0)), wizard->size());
    QVERIFY2(wizardOnView.contains(retryOnView) && view.rect().contains(retryOnView),
             qPrintable(QStringLiteral("RETRY at %1,%2 %3x%4, wizard at %5,%6 %7x%8")
                            .arg(retryOnView.x()).arg(retryOnView.y()).arg(retryOnView.width()).arg(retryOnView.height())
                            .arg(wizardOnView.x()).arg(wizardOnView.y()).arg(wizardOnView.width()).arg(wizardOnView.height())));
    // RETRY has to ask for the install again, which takes the counter from 1 to 2.
    QTest::mouseClick(retry, Qt::LeftButton);
    QCOMPARE(installs, 2);

    // The log's scroll bar is drawn dark on the dark card, not as a light native bar.
    auto *logScroll = wizard->findChild<QScrollArea *>("logScroll");
    QVERIFY(logScroll);
    QScrollBar *bar = logScroll->verticalScrollBar();
    // The bar is measured only when the log is long enough to show one; otherwise there are no
    // pixels to judge.
    if (bar->isVisible()) {
        QImage shot(view.size(), QImage::Format_ARGB32);
        // The image starts black so that any pixel the view leaves unpainted counts as dark.
        // Lightness runs from 0 to 255, and a single pixel above 140 within the bar's rectangle
        // fails the check.
        shot.fill(Qt::black);
        view.render(&shot);
        const QRect barOnView(bar->mapTo(&view, QPoint(0, 0)), bar->size());
        int light = 0;
        for (int y = barOnView.top(); y <= barOnView.bottom(); ++y)
            for (int x = barOnView.left(); x <= barOnView.right(); ++x)
                light += QColor(shot.pixel(x, y)).lightness() > 140;
        QVERIFY2(light == 0, qPrintable(QStringLiteral("%1 light pixels in the log's scroll bar").arg(light)));
    }
    checkLayout(&view, QStringLiteral("agent-setup-failed-") + tag);
}

void TestContentView::avatarInitial_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("handle");
    // The rows fix what counts as the first letter: a whole visible character, not one UTF-16
    // unit. The emoji sequence takes five units (two, a joiner, two) and has to stay together, and
    // "e" with its combining accent takes two and becomes a capital with the accent kept. An empty
    // name gives "?". The handle is "@" and the name unchanged, so "bob" stays in lower case
    // there.
    QTest::newRow("lower case") << "bob" << "B"
                                << "@bob";
    QTest::newRow("emoji sequence") << QStringLiteral("\U0001F469\u200D\U0001F4BBdev") << QStringLiteral("\U0001F469\u200D\U0001F4BB")
                                    << QStringLiteral("@\U0001F469\u200D\U0001F4BBdev");
    QTest::newRow("combining accent") << QStringLiteral("e\u0301va") << QStringLiteral("E\u0301")
                                      << QStringLiteral("@e\u0301va");
    QTest::newRow("empty") << ""
                           << "?"
                           << "@";
}

void TestContentView::avatarInitial()
{
    QFETCH(QString, username);
    setUsername(username);
    ContentView view(services());
    QFETCH(QString, initial);
    QFETCH(QString, handle);
    QCOMPARE(view.findChild<ProfileAvatar *>("profileAvatar")->initial(), initial);
    QCOMPARE(labelText(&view, "avatarHandle"), handle);
}

void TestContentView::mastheadAndUpdateBanner()
{
    m_http->on("GET", "/version.json",
               FakeResponse::json(200, QJsonObject{{"version", "9.9.9"},
                                                   {"url", "https://example.invalid/release"},
                                                   {"dmg", m_http->baseUrl() + "/app.tar.gz"},
                                                   {"notes", "Faster posting\nNew tray icon\nFewer crashes\nA fourth line"}}));
    // The answer is held back for 400 ms so that the installing state lasts long enough to be
    // checked before the download fails with the 404.
    FakeResponse missing = FakeResponse::text(404, "gone");
    missing.delayMs = 400;
    m_http->on("GET", "/app.tar.gz", missing);

    ContentView view(services());
    view.show();
    QCOMPARE(labelText(&view, "mastheadText"), QStringLiteral("FLOOP-GRIP / ISSUE ") + ContentView::versionString());
    auto *banner = view.findChild<QWidget *>("updateBanner");
    QVERIFY(!banner->isVisible());
    // Taken while the banner is hidden, as the measure for the check below that the main row has
    // given up height for it.
    const int rowHeight = view.findChild<QWidget *>("mainRow")->height();

    // waitFor runs an event loop until the coroutine is done, so the fake server can answer and
    // the view has been told of the result when the next line runs.
    QCoro::waitFor(m_updater->checkForUpdate());
    QVERIFY(m_updater->updateAvailable());
    QVERIFY(banner->isVisible());
    QCOMPARE(labelText(&view, "updateTitle"), QStringLiteral("Update v9.9.9 available"));
    // Three whole lines of four, the last ending in an ellipsis, above the install button.
    auto *notes = view.findChild<DekClampedText *>("updateNotes");
    QCOMPARE(notes->text(), QStringLiteral("Faster posting\nNew tray icon\nFewer crashes\nA fourth line"));
    QVERIFY(!view.findChild<QWidget *>("updateError")->isVisible());
    // The popover keeps its size; the main row gives way.
    QCOMPARE(view.size(), QSize(460, 600));
    // The new heights come with a later layout pass, so this one is waited for; the checks on the
    // notes' lines and height need the final geometry.
    QTRY_VERIFY(view.findChild<QWidget *>("mainRow")->height() < rowHeight);
    QCOMPARE(notes->visibleLines(notes->width()),
             (QStringList{"Faster posting", "New tray icon", QStringLiteral("Fewer crashes\u2026")}));
    QCOMPARE(notes->height(), 3 * notes->fontMetrics().lineSpacing());
    auto *install = view.findChild<QPushButton *>("updateInstall");
    // Both points are mapped into the banner to be comparable. The notes' point is their lower
    // edge, so the button has to start at least 8 pixels below the text.
    QVERIFY(install->mapTo(banner, QPoint(0, 0)).y() >= notes->mapTo(banner, QPoint(0, notes->height())).y() + 8);
    checkLayout(banner, "banner");

    // Installing: spinner row, no buttons; then the failure under the offer.
    QTest::mouseClick(view.findChild<QPushButton *>("updateInstall"), Qt::LeftButton);
    QVERIFY(m_updater->isInstalling());
    QVERIFY(view.findChild<QWidget *>("updateInstalling")->isVisible());
    QCOMPARE(labelText(&view, "updateInstallingTitle"), QStringLiteral("Installing v9.9.9..."));
    QVERIFY(!view.findChild<QPushButton *>("updateInstall")->isVisible());
    QVERIFY(!view.findChild<QPushButton *>("updateClose")->isVisible());
    checkLayout(banner, "banner-installing");
    // The install ends by itself once the delayed 404 has arrived. The limit of 10 seconds is
    // there for a slow machine; the wait stops as soon as the state changes.
    QTRY_VERIFY_WITH_TIMEOUT(!m_updater->isInstalling(), 10000);
    QVERIFY(m_updater->installError().has_value());
    QVERIFY(view.findChild<QWidget *>("updateError")->isVisible());
    QCOMPARE(labelText(&view, "updateError"), *m_updater->installError());
    QVERIFY(view.findChild<QPushButton *>("updateInstall")->isVisible());

    QTest::mouseClick(view.findChild<QPushButton *>("updateClose"), Qt::LeftButton);
    QVERIFY(!m_updater->updateAvailable());
    QVERIFY(!banner->isVisible());
}

void TestContentView::homeTilesCallTheirManagers()
{
    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-2"), KeychainHelper::accessTokenKey);
    m_http->on("GET", "/chat", FakeResponse::json(200, QByteArray("{\"chats\":[]}")));
    ContentView view(services());
    QList<ContactPickerRequest::Mode> opened;
    QList<QPointer<QWidget>> pickers;
    std::function<void()> dismissLast;
    QStringList passwords;
    // Takes the place of the real picker and notes what it was asked for. dismissLast holds the
    // callback of the latest request, so calling it acts as the user closing the picker last
    // opened, and the QPointers show whether the view really deletes the widget.
    view.makeContactPicker = [&](const ContactPickerRequest &request, QWidget *parent) -> QWidget * {
        opened.append(request.mode);
        passwords.append(request.password);
        dismissLast = request.onDismiss;
        auto *w = new QLabel("picker", parent);
        pickers.append(w);
        return w;
    };
    view.show();

    QTest::mouseClick(view.findChild<QPushButton *>("tile.call"), Qt::LeftButton);
    QCOMPARE(m_call->hostUsername, QStringLiteral("ann"));
    QVERIFY(view.showContactPicker());
    QVERIFY(m_http->waitForRequests(1));
    QCOMPARE(m_http->requests.last().path, QStringLiteral("/chat"));
    QCOMPARE(m_http->requests.last().header("Authorization"), QByteArray("Bearer tok-2"));
    QCOMPARE(opened, QList<ContactPickerRequest::Mode>{ContactPickerRequest::Mode::oneOnOne});
    QCOMPARE(passwords, QStringList{"tok-2"});
    dismissLast();
    QVERIFY(!view.showContactPicker());
    QTRY_VERIFY(!pickers.last());

    // Voice and group both go through the invite picker and are told apart by its mode, so the
    // voice one is dismissed before the group tile is clicked.
    QTest::mouseClick(view.findChild<QPushButton *>("tile.voice"), Qt::LeftButton);
    QVERIFY(view.showSfuInvitePicker());
    QCOMPARE(view.sfuInvitePickerMode(), ContentView::SfuRoomMode::voice);
    QCOMPARE(opened.last(), ContactPickerRequest::Mode::voiceInvite);
    dismissLast();
    QTest::mouseClick(view.findChild<QPushButton *>("tile.group"), Qt::LeftButton);
    QCOMPARE(opened.last(), ContactPickerRequest::Mode::groupInvite);
    // Three tiles have been clicked and three requests are expected, so opening a picker later
    // does not lean on the request made for the first.
    QVERIFY(m_http->waitForRequests(3));
}

// The shortcut is the right Super key tapped twice: the home page names that
// key in both of its states, and no text shows a key of another system's
// keyboards (its modifier glyphs).
void TestContentView::shortcutTextsNameTheKeysPressedHere()
{
    // Each of these codes fits in one UTF-16 unit, so searching a text for a single QChar is
    // enough to find it.
    const QList<char16_t> foreignKeys = {0x2318, 0x2325, 0x2303, 0x21E7, 0x21EA, 0x238B, 0x232B,
                                         0x2326, 0x21A9, 0x23CE, 0x21E5, 0x2324, 0x2387, 0xF8FF};
    // Each state gets a view of its own, with the hook set before the view is shown. The key's
    // name is looked for only in the part on screen, card or active row, whereas the foreign
    // glyphs are looked for in the whole view, hidden widgets included.
    for (const bool trusted : {false, true}) {
        ContentView view(services());
        view.accessibilityTrusted = [trusted] { return trusted; };
        view.show();
        QWidget *card = view.findChild<QWidget *>(QStringLiteral("shortcutCard"));
        QWidget *active = view.findChild<QWidget *>(QStringLiteral("shortcutActive"));
        QVERIFY(card && active);
        QTRY_COMPARE(active->isVisible(), trusted);
        QCOMPARE(card->isVisible(), !trusted);
        const QString shown = allTexts(trusted ? active : card).join(QLatin1Char(' '));
        QVERIFY2(shown.contains(QStringLiteral("right Super"), Qt::CaseInsensitive), qPrintable(shown));
        checkLayout(&view, trusted ? QStringLiteral("home-shortcut-active") : QStringLiteral("home-shortcut-card"));
        for (const QString &text : allTexts(&view))
            for (const char16_t key : foreignKeys)
                QVERIFY2(!text.contains(QChar(key)), qPrintable(text));
    }
}

void TestContentView::contactPickerOpensOverHome()
{
    // No makeContactPicker hook is set in this test, so the click opens the real
    // ContactPickerView, and its chat list is answered by the fake server.
    m_http->on("GET", "/chat", FakeResponse::json(200, QByteArray("{\"chats\":[]}")));
    ContentView view(services());
    view.show();
    QTest::mouseClick(view.findChild<QPushButton *>("tile.group"), Qt::LeftButton);
    auto *picker = view.findChild<ContactPickerView *>();
    QVERIFY(picker);
    QCOMPARE(picker->mode(), ContactPickerMode::groupInvite);
    QVERIFY(picker->onConfirmInvite && picker->onCopyLinkOnly && picker->openCallPanel);
    QVERIFY(picker->isVisible());
    checkLayout(&view, "home-picker");
    // Leaving the Home page takes the picker away; the flag stays for the return.
    QTest::mouseClick(view.findChild<SidebarButton *>("tab.library"), Qt::LeftButton);
    QTRY_VERIFY(!view.findChild<ContactPickerView *>());
    QTest::mouseClick(view.findChild<SidebarButton *>("tab.calls"), Qt::LeftButton);
    // Looked up again because the first picker was deleted with its page and the old pointer must
    // not be used any more. That a picker is there at all shows that the request to have it open
    // outlived the page.
    picker = view.findChild<ContactPickerView *>();
    QVERIFY(picker);
    picker->onDismiss();
    QVERIFY(!view.showSfuInvitePicker());
    QTRY_VERIFY(!view.findChild<ContactPickerView *>());
}

void TestContentView::quickFloopClosesThePopoverFirst()
{
    // Short timings bring the deferred steps within the short wait at the end of the test.
    ContentView view(services(), ContentView::Timing{10, 10, 10});
    bool shown = true;
    int closed = 0;
    view.isPopoverShown = [&] { return shown; };
    view.closePopover = [&] { ++closed; };
    view.show();
    // While the popover is shown the click has to close it, so the counter goes to 1. For the
    // second click isPopoverShown answers false and the counter has to stay at 1: a popover that
    // is already closed is not closed again.
    QTest::mouseClick(view.findChild<QPushButton *>("tile.quickFloop"), Qt::LeftButton);
    QCOMPARE(closed, 1);
    shown = false;
    QTest::mouseClick(view.findChild<QPushButton *>("tile.quickFloop"), Qt::LeftButton);
    QCOMPARE(closed, 1);
    QTest::qWait(30); // the deferred start finds no quick floop and does nothing
}

void TestContentView::quickFloopStartsUnlessAReelIsBusy()
{
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 2});
    QuickFloop quick(std::make_shared<FakeKeyboardHook>(), audio);
    FakeReel reel;
    reel.busy = true;
    quick.reelDelegate = &reel;
    ContentView::Services s = services();
    s.quickFloop = &quick;
    s.quickFloopReel = &reel;
    ContentView view(s, ContentView::Timing{20, 10, 10});
    view.show();
    // The reel stays busy past the deferred start, as the 80 ms wait is longer than the timing of
    // 20, so an idle phase afterwards means that the start was refused and not merely still to
    // come.
    QTest::mouseClick(view.findChild<QPushButton *>("tile.quickFloop"), Qt::LeftButton);
    QTest::qWait(80);
    QCOMPARE(quick.phase(), QuickFloop::Phase::idle);
    // The phases are checked when the deferred start runs.
    QTest::mouseClick(view.findChild<QPushButton *>("tile.quickFloop"), Qt::LeftButton);
    // The reel was busy at the click and is freed before the event loop runs again. Recording
    // starts all the same, so what counts is the reel's state at the deferred start and not at the
    // click.
    reel.busy = false;
    QTRY_COMPARE(quick.phase(), QuickFloop::Phase::recording);
}

void TestContentView::sessionNoticeAndSignIn()
{
    KeychainHelper::set(jwt(3600), KeychainHelper::accessTokenKey);
    {
        // This view lives in its own scope, so the one that follows is built from scratch with the
        // expired token.
        ContentView view(services());
        view.show();
        QVERIFY(!view.findChild<QWidget *>("sessionNotice")->isVisible());
    }
    // An expired token shows the notice even though the flag is still false.
    KeychainHelper::set(jwt(-60), KeychainHelper::accessTokenKey);
    ContentView view(services());
    int onboarding = 0;
    view.showOnboarding = [&] { ++onboarding; };
    view.show();
    QVERIFY(!m_account->sessionExpired());
    QVERIFY(view.findChild<QWidget *>("sessionNotice")->isVisible());
    checkLayout(&view, "home-expired");
    // Signing in afresh first drops the old token and then asks for onboarding once. The page
    // behind it has to stay Home.
    QTest::mouseClick(view.findChild<QPushButton *>("signInButton"), Qt::LeftButton);
    QCOMPARE(onboarding, 1);
    QVERIFY(m_account->accessToken().isEmpty());
    // Signed out: an empty token counts as expired, so the notice stays.
    QVERIFY(view.findChild<QWidget *>("sessionNotice")->isVisible());
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("homePage"));
}

void TestContentView::uploadSection()
{
    ContentView view(services());
    QList<QUrl> opened;
    // Takes the addresses the view wants opened, so that no browser starts and the test can count
    // them.
    view.openUrl = [&](const QUrl &url) { opened.append(url); };
    view.show();
    auto *progress = view.findChild<QWidget *>("uploadProgress");
    auto *link = view.findChild<QPushButton *>("floopLink");
    // The status alone brings up neither row: "Posted!" is the end of an upload, so there is no
    // progress to show, and the link waits for an address.
    m_uploader->setUploadStatus(QStringLiteral("Posted!"));
    QVERIFY(!progress->isVisible());
    QVERIFY(!link->isVisible());

    m_uploader->setFloopURL(QStringLiteral("https://floop.example/v/abc"));
    QVERIFY(link->isVisible());
    QVERIFY(!progress->isVisible());
    QCOMPARE(labelText(&view, "floopLinkText"), QStringLiteral("floop.example/v/abc"));
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl("https://floop.example/v/abc")});

    m_uploader->setProgress(0.5);
    m_uploader->setUploadStatus(QStringLiteral("Uploading part 2"));
    QVERIFY(progress->isVisible());
    QCOMPARE(labelText(&view, "uploadStatus"), QStringLiteral("UPLOADING PART 2"));
    checkLayout(&view, "home-upload");

    // A link that is not a web address is not opened.
    m_uploader->setFloopURL(QStringLiteral("file:///etc/passwd"));
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(opened.size(), 1);

    // A new post takes the earlier link away at once, and a post that fails
    // before any progress still says so.
    m_uploader->setProgress(0);
    m_uploader->setFloopURL(QStringLiteral("https://floop.example/v/abc"));
    m_uploader->setUploadStatus(QString());
    QVERIFY(link->isVisible());
    // The file does not exist, so the post fails before the call returns and the checks below need
    // no waiting. The progress row has to appear although progress is still 0; otherwise the
    // failure would go unseen.
    m_uploader->postFloop(m_home->file("no-such-video.mp4"), QStringLiteral("tok"), QStringLiteral("me"),
                          QStringLiteral("public"));
    QVERIFY(!m_uploader->isUploading());
    QVERIFY(!link->isVisible());
    QVERIFY(progress->isVisible());
    QCOMPARE(labelText(&view, "uploadStatus"), QStringLiteral("UPLOAD FAILED"));
}

void TestContentView::agentTestNeedsAToken()
{
    ContentView view(services());
    // Without a token nothing goes out, and the hub hears so (no check mark).
    std::optional<bool> sent;
    view.agentTestAction([&](bool ok) { sent = ok; });
    QCOMPARE(sent, std::optional<bool>(false));
    // A connection would come up only through the event loop, so the test gives it 100 ms to
    // appear before it counts none.
    QTest::qWait(100);
    QCOMPARE(m_ws->connections.size(), 0);
    KeychainHelper::set(QStringLiteral("tok-3"), KeychainHelper::accessTokenKey);
    view.agentTestAction([](bool) {});
    QTRY_VERIFY(m_ws->connections.size() >= 1);
}

void TestContentView::panelHooksUseTheViewsObjects()
{
    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-4"), KeychainHelper::accessTokenKey);
    ContentView view(services());
    QStringList calls;
    std::shared_ptr<const RegularFile> posted;
    std::optional<QByteArray> thumb;
    // Records what would be posted in place of posting it. The shared file is kept past the call
    // on purpose, because it is read again after the name on disk has been given to another file.
    view.postCallRecording = [&](const QString &password, const QString &user, const QString &privacy,
                                 std::shared_ptr<const RegularFile> rec, const std::optional<QByteArray> &th) {
        calls.append(password + "|" + user + "|" + privacy);
        posted = std::move(rec);
        thumb = th;
    };
    view.postRoomRecording = [&](const QString &password, const QString &user, const QString &privacy) {
        calls.append("room:" + password + "|" + user + "|" + privacy);
    };
    // The panels have the view's hooks from its making, before it is ever on screen.
    QVERIFY(!view.isVisible());
    QVERIFY(m_callWindow->postCallback && m_callWindow->inviteContactCallback && m_roomWindow->postCallback);
    QCOMPARE(m_callWindow->chatManager.data(), m_chat.get());

    // The token is read at each call.
    KeychainHelper::set(QStringLiteral("tok-5"), KeychainHelper::accessTokenKey);
    m_callWindow->postCallback(QStringLiteral("unlisted"));
    m_roomWindow->postCallback(QStringLiteral("public"));
    QCOMPARE(calls, (QStringList{"tok-5|ann|unlisted", "room:tok-5|ann|public"}));
    QVERIFY(!posted && !thumb);

    const QString file = m_home->file("rec.mp4");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("movie");
    f.close();
    RecentRecording recent;
    recent.path = file;
    recent.thumbnailPath = m_home->file("missing.jpg");
    view.postRecentRecording(recent, QStringLiteral("public"));
    QVERIFY(posted && posted->isOpen());
    // The thumbnail file does not exist. That only leaves the thumbnail out; the recording itself
    // is still posted.
    QCOMPARE(thumb, std::nullopt);
    // The post gets the file that was checked, open: the name swapped for
    // another file afterwards changes nothing of what goes.
    QVERIFY(QFile::remove(file));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("another file");
    f.close();
    // An open file keeps its contents after its name is removed, and the file written since is a
    // different one under the same name. Reading "movie" therefore shows that the post holds the
    // opened file and not a path to be opened later.
    QCOMPARE(contentsOf(*posted), QByteArray("movie"));
    posted.reset();

    // A recording that cannot be read is not posted, and neither is any other
    // (the call's own): the call panel's status says which one failed.
    calls.clear();
    RecentRecording gone;
    gone.path = m_home->file("call_gone/video.mp4");
    gone.filename = QStringLiteral("call_gone");
    view.postRecentRecording(gone, QStringLiteral("public"));
    QVERIFY(calls.isEmpty());
    QCOMPARE(m_call->recordingStatus(), QStringLiteral("Can't read call_gone — not posted"));
    QVERIFY(m_uploader->logs().join(QLatin1Char('\n')).contains(QStringLiteral("Can't read recording call_gone")));
    // Nor is a recording's name made a link to another of the user's files.
    RecentRecording linked;
    linked.path = m_home->file("call_link/video.mp4");
    linked.filename = QStringLiteral("call_link");
    // The link's target exists and can be read, so a refusal can only come from the name being a
    // link. The folder has to be made first, as link() does not create it.
    QVERIFY(QDir().mkpath(QFileInfo(linked.path).absolutePath()) && QFile::link(file, linked.path));
    view.postRecentRecording(linked, QStringLiteral("public"));
    QVERIFY(calls.isEmpty());
    QCOMPARE(m_call->recordingStatus(), QStringLiteral("Can't read call_link — not posted"));

    // No call link: inviting a contact sends nothing.
    FloopContact contact;
    contact.roomId = QStringLiteral("room-1");
    m_callWindow->inviteContactCallback(contact);
    QTest::qWait(100);
    QCOMPARE(m_ws->connections.size(), 0);
}

// A long recent recording reaches the platform byte for byte from the file
// picked, a range at a time: the program never holds it whole, and its name
// swapped for another file once picked changes nothing of what goes.
void TestContentView::recentRecordingIsPostedFromItsFile()
{
    // 384 MiB in ranges of 4 MiB makes 96 parts. The file is large on purpose, so that holding it
    // whole would stand out clearly in the memory measured at the end.
    constexpr qint64 size = 384LL << 20;
    constexpr qint64 chunk = 4LL << 20;
    FakeUploadPlatform platform;
    platform.floopId = QStringLiteral("floop-9");
    platform.chunkSize = chunk;
    platform.parts.clear();
    // Parts are numbered from 1 and each has its own upload path, from /upload/1 to /upload/96, so
    // requests can be counted part by part.
    for (int n = 1; n <= int(size / chunk); ++n)
        platform.parts.append({n, QStringLiteral("/upload/") + QString::number(n), {}});
    // The fake server runs in this process. If it kept the bodies they would add up to the whole
    // recording and spoil the memory measurement; sizes and hashes are enough for the checks.
    platform.server.keepBodies = false;

    RecentRecording recent;
    recent.path = m_home->file(QStringLiteral("call_2026-01-02_10-00-00/video.mp4"));
    recent.filename = QStringLiteral("call_2026-01-02_10-00-00");
    QVERIFY(QDir().mkpath(QFileInfo(recent.path).absolutePath()));
    QList<QByteArray> partHashes;
    {
        QFile out(recent.path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray part(chunk, Qt::Uninitialized);
        for (qint64 i = 0; i < chunk; ++i)
            part[i] = char(i * 7 % 253);
        for (qint64 at = 0; at < size; at += chunk) {
            // Each part differs from the others, so one sent twice or out of place shows.
            std::memcpy(part.data(), &at, sizeof at);
            QCOMPARE(out.write(part), chunk);
            partHashes.append(QCryptographicHash::hash(part, QCryptographicHash::Sha256));
        }
    }
    const QString other = m_home->file(QStringLiteral("other.mp4"));
    {
        QFile out(other);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("not the recording picked");
    }

    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-9"), KeychainHelper::accessTokenKey);
    ContentView view(services());
    // Peak memory only goes up, so it is reset after the file has been written and read just
    // before posting. The difference at the end then belongs to the post and not to the
    // preparation.
    PeakResident::reset();
    const qint64 peakBefore = PeakResident::bytes();
    view.postRecentRecording(recent, QStringLiteral("unlisted"));
    QVERIFY(m_call->isPosting());
    // The swap is made while the post is under way. If a later range were read by name it would
    // come from the short text file, and the part hashes below would not match.
    QVERIFY(QFile::remove(recent.path) && QFile::rename(other, recent.path));
    QVERIFY(QTest::qWaitFor([&] { return !m_call->isPosting(); }, 120000));
    const qint64 growth = PeakResident::bytes() - peakBefore;
    qInfo("posting a %lld MiB recent recording raised the peak resident memory by %lld MiB", size >> 20,
          growth >> 20);

    QCOMPARE(m_call->recordingStatus(), QStringLiteral("Posted!"));
    QCOMPARE(m_call->postedFloopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-9")));
    // value(0) gives an empty request if none was received, so the check of the header fails in
    // the ordinary way instead of reading past the end of the list.
    const FakeRequest create = platform.server.requestsTo(QStringLiteral("/v3/floop")).value(0);
    QVERIFY(m_uploader->logs().contains(QStringLiteral("Floop floop-9 posted as unlisted")));
    QCOMPARE(create.header("Authorization"), QByteArray("Bearer tok-9"));
    for (int n = 1; n <= int(size / chunk); ++n) {
        // Exactly one request on each path means no part was left out or sent twice. The hashes
        // are stored from index 0, so part n is compared with entry n - 1.
        const QList<FakeRequest> got = platform.server.requestsTo(QStringLiteral("/upload/") + QString::number(n));
        QCOMPARE(got.size(), 1);
        QCOMPARE(got[0].bodySize, chunk);
        QVERIFY2(got[0].bodySha256 == partHashes[n - 1], qPrintable(QString::number(n)));
    }
    // The parts in flight are held by the stand-in, never the whole recording.
    QVERIFY2(growth < size / 2, qPrintable(QString::number(growth >> 20)));
}

void TestContentView::groupName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<QString>("name");
    // The other members' names lose the spaces around them, and a name that is blank is dropped
    // before anything is counted, so " " in the next row takes no place in the list.
    QTest::newRow("two, trimmed") << "ann" << QStringList{"Bo", "  Cy  "} << "ann, Bo, Cy";
    QTest::newRow("blank dropped") << "ann" << QStringList{"Bo", " ", "Cy", "Di"} << "ann, Bo, Cy, Di";
    // Up to three others are written out in full, as the row above shows. With four, only the
    // first two are named and the rest counted: Bo and Cy, then "and 2 others".
    QTest::newRow("four") << "ann" << QStringList{"Bo", "Cy", "Di", "Ed"} << "ann, Bo, Cy and 2 others";
    QTest::newRow("all blank") << "ann" << QStringList{"", " \t"} << "ann";
    // The host's name is used as it is, so an empty one leaves the list starting with a comma. In
    // the next row a line break at the end of a name is kept, although spaces there would be
    // removed.
    QTest::newRow("empty host") << "" << QStringList{"Bo", "Cy"} << ", Bo, Cy";
    QTest::newRow("line break kept") << "ann" << QStringList{"Bo\n"} << "ann, Bo\n";
}

void TestContentView::groupName()
{
    QFETCH(QString, host);
    QFETCH(QStringList, others);
    QFETCH(QString, name);
    QCOMPARE(ContentView::makeGroupName(host, others), name);
}

void TestContentView::roomInvitationCopiesTheLinkAndInvites()
{
    setUsername(QStringLiteral("ann"));
    KeychainHelper::set(QStringLiteral("tok-6"), KeychainHelper::accessTokenKey);
    ContentView view(services(), ContentView::Timing{10, 20, 10});
    QStringList opened;
    std::optional<QString> link;
    // The link exists only once the room has been opened, as this hook sets it. A view that asked
    // for the link before opening the room would find none and copy nothing.
    view.openSfuRoom = [&](ContentView::SfuRoomMode mode, const QString &host, const QString &full,
                           const QString &avatar) {
        opened.append(QString::number(int(mode)) + "|" + host + "|" + full + "|" + avatar);
        link = QStringLiteral("https://ann.example/voice/r1");
    };
    view.sfuParticipantLink = [&] { return link; };
    QApplication::clipboard()->setText("before");

    // Link only: the room opens, the link is copied, no chat traffic.
    view.startSfuRoomAndInvite(ContentView::SfuRoomMode::voice, {});
    // The parts are mode, host, full name and avatar: 1 is the number of the voice mode, the full
    // name falls back to the user name because none is set, and the avatar is empty.
    QCOMPARE(opened, QStringList{"1|ann|ann|"});
    QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("https://ann.example/voice/r1"));
    QTest::qWait(100);
    QCOMPARE(m_ws->connections.size(), 0);

    // With people: the group chat is asked for over the chat socket.
    QStringList log;
    // The sink goes with the locals it captures, however the test ends.
    const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
    Log::setSink([&](const QString &line) { log.append(line); });
    // The clipboard still holds the same link from the first round, so it is overwritten;
    // otherwise the next comparison would pass without a new copy.
    QApplication::clipboard()->setText("before");
    view.startSfuRoomAndInvite(ContentView::SfuRoomMode::video, {{"u1", "Bo", std::nullopt}, {"u2", "Cy", "r2"}});
    QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("https://ann.example/voice/r1"));
    QTRY_VERIFY(m_ws->connections.size() >= 1);
    // The sink is taken off before the log is read, so lines written later in the test no longer
    // go into the list. The guard above clears it again at the end, which does no harm.
    Log::setSink({});
    QVERIFY(log.contains(QStringLiteral("[startSfuRoomAndInvite] creating room with 2 recipients: [\"Bo\", \"Cy\"]")));

    // No link after opening: nothing is copied.
    link.reset();
    view.openSfuRoom = [](ContentView::SfuRoomMode, const QString &, const QString &, const QString &) {};
    QApplication::clipboard()->setText("kept");
    view.startSfuRoomAndInvite(ContentView::SfuRoomMode::video, {});
    // The wait of 60 ms is longer than the view's three timings together (10 + 20 + 10), so a copy
    // still to come would have happened by now.
    QTest::qWait(60);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("kept"));
}

void TestContentView::signOutFromSettings()
{
    KeychainHelper::set(QStringLiteral("tok-7"), KeychainHelper::accessTokenKey);
    ContentView view(services());
    std::function<void()> signOut;
    // The view hands its sign-out action to whoever builds the settings page. The test keeps it
    // and calls it directly, as a sign-out button there would.
    view.makeSettingsView = [&](QWidget *parent, std::function<void()> action) {
        signOut = action;
        return new QLabel("settings", parent);
    };
    int onboarding = 0;
    view.showOnboarding = [&] { ++onboarding; };
    view.show();
    // Library is chosen first so that the end state says something: after signing out the settings
    // are closed and the view is back on the tab beneath them, not on Home.
    QTest::mouseClick(view.findChild<SidebarButton *>("tab.library"), Qt::LeftButton);
    QTest::mouseClick(view.findChild<QPushButton *>("avatarButton"), Qt::LeftButton);
    QVERIFY(signOut);
    signOut();
    QVERIFY(!view.showSettings());
    QCOMPARE(view.sidebarTab(), ContentView::SidebarTab::library);
    QCOMPARE(view.currentPage()->objectName(), QStringLiteral("libraryPage"));
    QCOMPARE(onboarding, 1);
    QVERIFY(m_account->accessToken().isEmpty());
}

void TestContentView::symbolsDrawnOnceAsTheIconEngineDraws_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<QColor>("color");
    // The home page's and the sidebar's symbols, a wide one, and a name without a file.
    QTest::newRow("tile") << QStringLiteral("person.3.fill") << 16 << QColor(Qt::white);
    QTest::newRow("sidebar") << QStringLiteral("house.fill") << 16 << Theme::accentBlue();
    QTest::newRow("link") << QStringLiteral("link") << 9 << Theme::accentBlue();
    // Half-transparent colour is the case where the colour's alpha has to be combined with the
    // symbol's own soft edges, which an opaque colour would not show.
    QTest::newRow("translucent") << QStringLiteral("arrow.right") << 9 << ShellStyle::alpha(Theme::accentBlue(), 0.5);
    QTest::newRow("grid") << QStringLiteral("square.grid.2x2.fill") << 16 << Theme::silver();
    QTest::newRow("no file") << QStringLiteral("no.such.symbol") << 10 << QColor(Qt::white);
}

// Each symbol is read and drawn once, and looks as the icon engine drew it.
void TestContentView::symbolsDrawnOnceAsTheIconEngineDraws()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(QColor, color);
    // The expected picture is made by hand at twice the logical size, so a 16-pixel symbol is
    // compared at 32 by 32. Both sides are brought to the same premultiplied format, since images
    // in different formats would not compare as equal.
    QImage expected = Symbols::icon(name).pixmap(QSize(size, size) * 2).toImage().convertToFormat(
        QImage::Format_ARGB32_Premultiplied);
    QPainter p(&expected);
    // SourceIn replaces the colour of each pixel and keeps the symbol's alpha as the mask, so the
    // fill over the whole rectangle tints the shape and leaves the empty area empty.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(expected.rect(), color);
    p.end();
    expected.setDevicePixelRatio(2.0);
    const QPixmap first = ShellStyle::symbol(name, size, color);
    QCOMPARE(first.devicePixelRatio(), 2.0);
    QCOMPARE(first.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
    // Equal cache keys mean that the second call returned the very same pixmap, not another one
    // that was drawn to look alike.
    QCOMPARE(ShellStyle::symbol(name, size, color).cacheKey(), first.cacheKey());
}

// Supplies main() with a QApplication, which the widgets need. The class with Q_OBJECT is declared
// in this source file and not in a header, so moc's output is included here, after the class.
QTEST_MAIN(TestContentView)
#include "tst_content_view.moc"
