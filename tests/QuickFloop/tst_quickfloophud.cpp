/*
 * Checks the floating panel shown during a quick floop and the three views it can carry:
 * recording, uploading and posted. The tests find child widgets by object name and click them, so
 * a renamed widget breaks them even when the window looks the same. One link catcher serves the
 * whole class: it is installed as URL handler before the first test and removed after the last,
 * and a test that counts links clears it first. Tests of the posted panel's timer shorten the
 * delay and then wait in real time.
 */
#include "FloopUploader.h"
#include "HudPanel.h"
#include "QuickFloopHUD.h"
#include "QuickFloopHUDView.h"
#include "QuickFloopPostedView.h"
#include "QuickFloopUploadingView.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

// Opened links land here instead of a browser.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices finds this slot by the name given to setUrlHandler, so a rename still
    // compiles and only shows up at run time.
    void open(const QUrl &url) { opened << url; }
};

class TestQuickFloopHUD : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void panelIsBuiltReusedAndDropped();
    void recordingViewButtons_data();
    void recordingViewButtons();
    void clockText_data();
    void clockText();
    void uploadingViewFollowsUploader_data();
    void uploadingViewFollowsUploader();
    void longStatusIsCutToTwoLines();
    void postedViewButtons();
    void postedPanelClosesItself();
    void renderedCardIsDarkGlass();

private:
    LinkCatcher m_links;
};

void TestQuickFloopHUD::initTestCase()
{
    // File links are caught as well as web links, so a view that opened one would be seen in the
    // list instead of starting a program.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_links, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_links, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_links, "open");
}

void TestQuickFloopHUD::cleanupTestCase()
{
    // The handlers point at m_links, which dies with the test object, so they are removed while it
    // still exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TestQuickFloopHUD::panelIsBuiltReusedAndDropped()
{
    QuickFloopHUD hud;
    QVERIFY(!hud.panel());
    hud.show({}, {});
    // QPointer turns null when the panel is destroyed, which lets the test tell real deletion from
    // the HUD merely forgetting its pointer.
    QPointer<HudPanel> panel = hud.panel();
    QVERIFY(panel && panel->isVisible());
    QCOMPARE(panel->size(), QSize(240, 320));
    const Qt::WindowFlags flags = panel->windowFlags();
    // Together with the attribute below, these flags keep the panel above other windows without
    // taking the keyboard from the application in front.
    QVERIFY(flags.testFlag(Qt::Tool));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Both centres round the same way: on a 1920-wide screen at x 0 the panel covers 840 to 1079,
    // and both centres come out as 959.
    QCOMPARE(panel->geometry().center().x(), screen.center().x());
    // The 340-high recording view sits centred in its 320-high panel: cut evenly at both ends.
    QCOMPARE(panel->content()->geometry(), QRect(0, -10, 240, 340));

    FloopUploader uploader;
    hud.showUploading(&uploader);
    QCOMPARE(hud.panel(), panel.data()); // the same panel, new content and size, centred again
    QCOMPARE(panel->size(), QSize(280, 220));
    // On a 1920x1080 screen at the origin this is (820, 430): half of what remains after taking
    // off the panel's 280x220.
    QCOMPARE(panel->pos(), QPoint(screen.x() + (screen.width() - 280) / 2, screen.y() + (screen.height() - 220) / 2));
    QVERIFY(qobject_cast<QuickFloopUploadingView *>(panel->content()));
    QCOMPARE(panel->content()->geometry(), QRect(0, 0, 280, 220));

    hud.hide();
    QVERIFY(!hud.panel());
    // panel() is null as soon as hide() returns, but the object itself may be deleted later from
    // the event loop, hence the retrying check.
    QTRY_VERIFY(!panel);
    hud.hide(); // nothing to close: no harm
    hud.show({}, {});
    QVERIFY(hud.panel());
}

void TestQuickFloopHUD::recordingViewButtons_data()
{
    QTest::addColumn<bool>("withStop");
    QTest::addColumn<bool>("withCancel");
    QTest::newRow("both") << true << true;
    QTest::newRow("stop only") << true << false;
    QTest::newRow("none") << false << false;
}

void TestQuickFloopHUD::recordingViewButtons()
{
    QFETCH(bool, withStop);
    QFETCH(bool, withCancel);
    int stops = 0, cancels = 0;
    // An empty std::function stands for a missing action: the view then leaves the button out
    // altogether, which findChild reports below as null.
    QuickFloopHUDView view(withStop ? std::function<void()>([&stops] { ++stops; }) : std::function<void()>(),
                           withCancel ? std::function<void()>([&cancels] { ++cancels; }) : std::function<void()>());
    view.show();
    QVERIFY(view.pulse());
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("clock"))->text(), QStringLiteral("00:00"));
    auto *send = view.findChild<QPushButton *>(QStringLiteral("sendButton"));
    auto *cancel = view.findChild<QPushButton *>(QStringLiteral("cancelButton"));
    QCOMPARE(bool(send), withStop);
    QCOMPARE(bool(cancel), withCancel);
    if (send) {
        QCOMPARE(send->text(), QStringLiteral("SEND FLOOP"));
        QCOMPARE(send->cursor().shape(), Qt::PointingHandCursor);
        send->click();
    }
    if (cancel)
        cancel->click();
    // click() runs the connected callback before it returns, so the counters can be read without
    // waiting.
    QCOMPARE(stops, withStop ? 1 : 0);
    QCOMPARE(cancels, withCancel ? 1 : 0);
    // These fixed texts are looked up among all labels and must match whole, punctuation included.
    QStringList texts;
    for (QLabel *l : view.findChildren<QLabel *>())
        texts << l->text();
    QVERIFY(texts.contains(QStringLiteral("QUICK FLOOP · REC")));
    QVERIFY(texts.contains(QStringLiteral("This floop is unlisted — only you can see it")));
    QVERIFY(texts.contains(QStringLiteral("Say \"hey, nimbo\" and tell it what you want")));
}

void TestQuickFloopHUD::clockText_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << 0 << "00:00";
    // 61 seconds are one minute and one second, and both parts are padded to two digits.
    QTest::newRow("minute and a second") << 61 << "01:01";
    QTest::newRow("limit") << 600 << "10:00";
}

void TestQuickFloopHUD::clockText()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(QuickFloopHUDView::clockText(seconds), text);
}

void TestQuickFloopHUD::uploadingViewFollowsUploader_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("percent");
    QTest::newRow("nothing yet") << 0.0 << QString() << "0%";
    // 45.6 percent must round to 46; cutting off the fraction would show 45.
    QTest::newRow("rounded") << 0.456 << QStringLiteral("Uploading: 1/3 parts") << "46%";
    QTest::newRow("done") << 1.0 << QStringLiteral("Posted!") << "100%";
}

void TestQuickFloopHUD::uploadingViewFollowsUploader()
{
    QFETCH(double, progress);
    QFETCH(QString, status);
    QFETCH(QString, percent);
    FloopUploader uploader;
    // Declared after the uploader and so destroyed before it, which keeps the view's pointer valid
    // for its whole life.
    QuickFloopUploadingView view(&uploader);
    view.show();
    // Values are set after the view was built, so it has to follow changes and not just read the
    // uploader once.
    uploader.setProgress(progress);
    uploader.setUploadStatus(status);
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("percent"))->text(), percent);
    // The bar counts in thousandths, so 0.456 becomes 456. Rounding matters because the product
    // may fall a hair below the whole number.
    QCOMPARE(view.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), int(std::lround(progress * 1000)));
    auto *statusLabel = view.findChild<QLabel *>(QStringLiteral("status"));
    // isVisible() is true only when the parent window is shown too, which is why the view was
    // shown first.
    QCOMPARE(statusLabel->isVisible(), !status.isEmpty());
    if (!status.isEmpty())
        QCOMPARE(statusLabel->text(), status.toUpper());
}

void TestQuickFloopHUD::longStatusIsCutToTwoLines()
{
    FloopUploader uploader;
    QuickFloopUploadingView view(&uploader);
    view.show();
    const QString longText = QStringLiteral("the upload could not be finished because the server answered with an "
                                            "error that goes on and on for many words without an end in sight");
    uploader.setUploadStatus(longText);
    const QString shown = view.findChild<QLabel *>(QStringLiteral("status"))->text();
    // One line break means exactly two lines.
    QCOMPARE(shown.count(QLatin1Char('\n')), 1);
    // U+2026 is the single ellipsis character, not three dots. With the check below it shows that
    // the text loses its end and keeps its start.
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(shown.startsWith(QStringLiteral("THE UPLOAD")));
}

void TestQuickFloopHUD::postedViewButtons()
{
    // The catcher is shared by the class, so links left by an earlier test would spoil the counts.
    m_links.opened.clear();
    int dismissed = 0;
    QuickFloopPostedView view(QStringLiteral("https://web.example/watch/f1"), [&dismissed] { ++dismissed; });
    view.findChild<QPushButton *>(QStringLiteral("viewButton"))->click();
    QCOMPARE(m_links.opened, QList<QUrl>{QUrl(QStringLiteral("https://web.example/watch/f1"))});
    // Opening the link leaves the panel up; the dismiss callback belongs to the close button.
    QCOMPARE(dismissed, 0);
    view.findChild<QPushButton *>(QStringLiteral("closeButton"))->click();
    QCOMPARE(dismissed, 1);

    // Links that are no web address open nothing.
    for (const QString &bad : {QStringLiteral("not a url"), QStringLiteral("file:///etc/passwd"), QString()}) {
        QuickFloopPostedView other(bad, {});
        other.findChild<QPushButton *>(QStringLiteral("viewButton"))->click();
    }
    // The count is still one, from the valid link above.
    QCOMPARE(m_links.opened.size(), 1);
}

void TestQuickFloopHUD::postedPanelClosesItself()
{
    // The closing delay is cut to 150 ms, so each 250 ms wait below reaches past the moment when
    // the timer would fire.
    QuickFloopHUD hud(QuickFloopHUD::Timing{150});
    hud.showPosted(QStringLiteral("https://web.example/watch/f1"));
    QCOMPARE(hud.panel()->size(), QSize(240, 280));
    QTRY_VERIFY(!hud.panel());

    // Closed by hand first: the timer later finds nothing to close.
    hud.showPosted(QStringLiteral("https://web.example/watch/f2"));
    hud.panel()->content()->findChild<QPushButton *>(QStringLiteral("closeButton"))->click();
    QVERIFY(!hud.panel());
    QTest::qWait(250);
    QVERIFY(!hud.panel());

    // A new floop shown right after a post is not closed by the post's timer.
    hud.showPosted(QStringLiteral("https://web.example/watch/f3"));
    // Replaces the posted view well inside its 150 ms, while that post's timer could still be
    // pending.
    hud.show({}, {});
    QTest::qWait(250);
    QVERIFY(hud.panel());
    // A panel alone would not prove enough: its content must still be the recording view.
    QVERIFY(qobject_cast<QuickFloopHUDView *>(hud.panel()->content()));
}

void TestQuickFloopHUD::renderedCardIsDarkGlass()
{
    QuickFloopHUD hud;
    hud.show([] {}, [] {});
    // The window has to be on screen before it is grabbed, so that layout and painting reflect the
    // real state.
    QVERIFY(QTest::qWaitForWindowExposed(hud.panel()));
    const QImage image = hud.panel()->grab().toImage();
    // The grab is in device pixels: at a ratio of 2 the image is 480x640 and divides back to
    // 240x320.
    QCOMPARE(image.size() / image.devicePixelRatio(), QSize(240, 320));
    // Taken at half the width and 20 device pixels above the bottom edge.
    const QColor middle = image.pixelColor(image.width() / 2, image.height() - 20);
    // Alpha and lightness run from 0 to 255. The loose bounds ask for a mostly opaque, dark
    // colour, and a failure prints it as #AARRGGBB.
    QVERIFY2(middle.alpha() > 150 && middle.lightness() < 90, qPrintable(middle.name(QColor::HexArgb)));
    // The rounded corner stays clear.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
}

// The moc output is included below because the Q_OBJECT classes are declared in a source file and
// not in a header.
QTEST_MAIN(TestQuickFloopHUD)
#include "tst_quickfloophud.moc"
