/*
 * Tests a setup wizard by driving it the way a user and an installer would: buttons are pressed by
 * name, and steps, progress and log lines are written to a NimboManager that the view shows. Most
 * tests go through the Wizard fixture, whose hooks record install starts and opened links instead
 * of acting on them. Checks are mostly made straight after a write, so they also rely on the view
 * updating inside the manager's setters; only animated values and layout are waited for. Widgets
 * are found by object name, which makes those names, and the row labels built into some, part of
 * what the tests hold fixed. One test puts the wizard inside the hub at popup size, where geometry
 * rather than text is the point.
 */
#include "DekClampedText.h"
#include "LayoutCheck.h"
#include "NimboDancingEmoji.h"
#include "NimboManager.h"
#include "NimboOnboardingView.h"
#include "NimboProgressTrack.h"
#include "NimboView.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using Step = NimboOnboardingView::SetupStep;
using Case = NimboManager::InstallStep::Case;

namespace {
// One recorded start of the installer, with the two arguments in the order the view passes them:
// token first, then username. Both are strings, so swapping them would still compile;
// setUpMovesOnAndStartsOneInstall checks each against its own value.
struct InstallCall {
    QString token;
    QString username;
};

// A wizard on screen over a fresh manager, its installer recorded instead of run.
struct Wizard {
    // The view is already shown when the constructor returns, so a test that needs the state
    // before the first show has to build its own view, as welcomeScreen does. An empty username is
    // allowed and is used by doneScreenStatusCard.
    explicit Wizard(const QString &username = QStringLiteral("maria"), const QString &token = QStringLiteral("tok-1"))
        : view(&manager, username, token)
    {
        // The hooks are set in the body, when installs and opened already exist although they are
        // declared after view, and before a click can reach them. They capture this, so the
        // fixture has to stay where it was built.
        view.installer = [this](const QString &t, const QString &u) { installs.append({t, u}); };
        view.openURL = [this](const QUrl &url) { opened.append(url); };
        view.resize(360, 640);
        view.show();
    }
    // Gives null when no child has both the name and the type. Callers that go on to use the
    // result without a check count on the screen being built by then.
    template <typename W = QWidget> W *child(const QString &name) const { return view.findChild<W *>(name); }
    QLabel *label(const QString &name) const { return child<QLabel>(name); }
    // Sends a real mouse click instead of calling the button's slot, so a hidden button fails the
    // check before it is pressed. By default a failed check returns from this helper alone: the
    // calling test runs on, already marked as failed.
    void click(const QString &name) const
    {
        auto *b = child<QPushButton>(name);
        QVERIFY2(b, qPrintable(name));
        QVERIFY2(b->isVisible(), qPrintable(name));
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Takes the wizard from the welcome screen to the installing screen. The click also starts an
    // install, so installs holds one entry afterwards, and a later RETRY makes it two.
    void toInstalling()
    {
        click(QStringLiteral("setUpButton"));
        QCOMPARE(view.step(), Step::installing);
    }
    // Collects the text of the shown widgets with this name, plain labels first and clamped texts
    // after them, so a name used for both types would not come back in screen order. isVisibleTo
    // asks whether a widget is hidden somewhere below the view; one that is merely scrolled out of
    // sight still counts.
    QStringList texts(const QString &name) const
    {
        QStringList out;
        for (QLabel *l : view.findChildren<QLabel *>(name))
            if (l->isVisibleTo(&view))
                out << l->text();
        for (DekClampedText *t : view.findChildren<DekClampedText *>(name))
            if (t->isVisibleTo(&view))
                out << t->text();
        return out;
    }
    // Saves a picture only when NIMBO_VIEW_GRABS names a directory; otherwise it returns at once
    // and costs the run no waiting.
    void grab(const QString &file)
    {
        const QString dir = qEnvironmentVariable("NIMBO_VIEW_GRABS");
        if (dir.isEmpty())
            return;
        QWidget frame;
        frame.setStyleSheet(QStringLiteral("background: #141414;"));
        // Pending layout and paint work is run first, then the 350 ms give running animations time
        // to move on before the picture is taken.
        QApplication::processEvents();
        QTest::qWait(350);
        QPixmap pm(view.size());
        // DrawChildren leaves out the view's own window background, so the dark fill put here is
        // what shows behind the widgets.
        pm.fill(QColor(20, 20, 20));
        view.render(&pm, {}, {}, QWidget::DrawChildren);
        pm.save(QDir(dir).filePath(file));
    }

    // The order of these three matters. The home is set up before the manager is built, and the
    // view, which holds a pointer to the manager, is destroyed before it, since members go in
    // reverse order.
    TestHome home;
    NimboManager manager;
    NimboOnboardingView view;
    // Grows by one for each call of the installer hook, so its size tells how many setups were
    // started and its last entry what the latest one was given.
    QList<InstallCall> installs;
    QList<QUrl> opened;
};

// Counts the install rows that show their done mark, finding each row by "installRow:" plus its
// label. A missing row, or one showing both marks or neither, gives -1, which no expected count
// equals, so a broken row cannot pass as a low count.
int visibleDoneRows(const Wizard &w)
{
    int done = 0;
    for (const auto &row : NimboOnboardingView::installRows()) {
        auto *r = w.child(QStringLiteral("installRow:") + row.label);
        if (!r)
            return -1;
        // Asked relative to the view, so a row below the visible part of the scroll area is still
        // counted.
        const bool isDone = r->findChild<QLabel *>(QStringLiteral("rowDone"))->isVisibleTo(&w.view);
        if (isDone == r->findChild<QLabel *>(QStringLiteral("rowPending"))->isVisibleTo(&w.view))
            return -1; // exactly one indicator must show
        done += isDone;
    }
    return done;
}
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for its namesake, which then runs once per row. Except
// for the manager's static paths, the tests share no objects, since each builds its own manager
// and view.
class TestNimboOnboardingView : public QObject {
    Q_OBJECT
private slots:
    void setupStepRawValues();
    void welcomeScreen();
    void setUpMovesOnAndStartsOneInstall();
    void progressDrivesBarRowsAndPercent_data();
    void progressDrivesBarRowsAndPercent();
    void stepLabelFollowsPipeline();
    void logBoxShowsNewestEightLines();
    void failureCardAndRetry_data();
    void failureCardAndRetry();
    void longFailureKeepsRetryInView();
    void failureMessageReadable_data();
    void failureMessageReadable();
    void retryInThePopupWithoutScrolling_data();
    void retryInThePopupWithoutScrolling();
    void doneMovesToDoneScreenOnlyFromInstalling();
    void secondSetupStartsFromAFreshStep();
    void doneScreenStatusCard();
};

// The raw values have a gap: 0, 1 and 4 are steps, while 2 and 3 lie inside the range without
// being one. A conversion that only checked for 0 to 4 would pass -1 and 5 here but fail on 2 and
// 3.
void TestNimboOnboardingView::setupStepRawValues()
{
    QCOMPARE(NimboOnboardingView::setupStepFromRaw(0), std::optional(Step::welcome));
    QCOMPARE(NimboOnboardingView::setupStepFromRaw(1), std::optional(Step::installing));
    QCOMPARE(NimboOnboardingView::setupStepFromRaw(4), std::optional(Step::done));
    for (int raw : {-1, 2, 3, 5})
        QVERIFY(!NimboOnboardingView::setupStepFromRaw(raw));
}

// Builds the view by hand instead of using Wizard, because the first checks need it before it is
// shown. The dance flag is false until show() and true right after it, which ties the start of the
// swing to showing and not to construction.
void TestNimboOnboardingView::welcomeScreen()
{
    TestHome home;
    NimboManager manager;
    NimboOnboardingView view(&manager, QStringLiteral("maria"), QStringLiteral("tok"));
    QCOMPARE(view.step(), Step::welcome);
    QVERIFY(!view.nimboDance());
    auto *emoji = view.findChild<NimboDancingEmoji *>(QStringLiteral("welcomeEmoji"));
    QVERIFY(emoji);
    QCOMPARE(emoji->phase(), 0.0); // resting pose before it is first shown
    view.resize(360, 640);
    view.show();
    QVERIFY(view.nimboDance());
    QVERIFY(emoji->isSwinging());

    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("welcomeTitle"))->text(), QStringLiteral("Meet your Nimbo"));
    QVERIFY(view.findChild<QLabel *>(QStringLiteral("welcomeParagraph"))->text().contains(
        QStringLiteral("does it \u2014 builds sites")));
    // Labels without text are skipped, so a label that carries no words does not upset the list.
    // The comparison fixes the wording and also the order of the features.
    QStringList features;
    for (QWidget *row : view.findChildren<QWidget *>(QStringLiteral("featureRow")))
        for (QLabel *l : row->findChildren<QLabel *>())
            if (!l->text().isEmpty())
                features << l->text();
    QCOMPARE(features, QStringList({QStringLiteral("Voice-triggered from FloopFloop videos"),
                                    QStringLiteral("Status updates in your Floop inbox"),
                                    QStringLiteral("Powered by Claude Code"),
                                    QStringLiteral("Browser automation with your accounts")}));
    auto *setUp = view.findChild<QPushButton *>(QStringLiteral("setUpButton"));
    QCOMPARE(setUp->text(), QStringLiteral("SET UP NIMBO"));
    // The pill spans its screen.
    QCOMPARE(setUp->width(), view.findChild<QWidget *>(QStringLiteral("welcomeStep"))->width());

    // A host shorter than the screen scrolls it.
    view.resize(360, 200);
    // The scroll range is only known once the new size has been laid out, hence the retry. The
    // width is compared again afterwards because the button must still match its screen when that
    // screen scrolls.
    QTRY_VERIFY(view.findChild<QScrollArea *>(QStringLiteral("wizardScroll"))->verticalScrollBar()->maximum() > 0);
    QCOMPARE(setUp->width(), view.findChild<QWidget *>(QStringLiteral("welcomeStep"))->width());
}

void TestNimboOnboardingView::setUpMovesOnAndStartsOneInstall()
{
    Wizard w(QStringLiteral("maria"), QStringLiteral("tok-1"));
    w.grab(QStringLiteral("wizard-welcome.png"));
    w.toInstalling();
    QCOMPARE(w.installs.size(), 1);
    QCOMPARE(w.installs[0].token, QStringLiteral("tok-1"));
    QCOMPARE(w.installs[0].username, QStringLiteral("maria"));
    // Accepts both ways of leaving the welcome screen, deleted or hidden. What must not happen is
    // that it stays visible beside the installing screen.
    QVERIFY(!w.child(QStringLiteral("welcomeStep")) || !w.child(QStringLiteral("welcomeStep"))->isVisible());
    // Reached from the welcome screen, the emoji is already raised and does not start swinging.
    auto *emoji = w.child<NimboDancingEmoji>(QStringLiteral("installingEmoji"));
    QVERIFY(emoji);
    QCOMPARE(emoji->phase(), 1.0);
    QVERIFY(!emoji->isSwinging());
}

// The rows sit on and beside the limits. At 0.3 no row is done and at 0.3001 one is, so a row
// needs progress strictly above its threshold; likewise 0.85 still gives four and 0.999 gives
// five. The percentage is cut, not rounded: 0.456 shows 45% where rounding would give 46%, and
// 0.999 shows 99%, so 100% is kept for the real end.
void TestNimboOnboardingView::progressDrivesBarRowsAndPercent_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<int>("doneRows");
    QTest::newRow("start") << 0.0 << "0%" << 0;
    QTest::newRow("node threshold") << 0.3 << "30%" << 0;
    QTest::newRow("just above") << 0.3001 << "30%" << 1;
    QTest::newRow("truncates") << 0.456 << "45%" << 2;
    QTest::newRow("server") << 0.6 << "60%" << 3;
    QTest::newRow("services threshold") << 0.85 << "85%" << 4;
    QTest::newRow("not rounded") << 0.999 << "99%" << 5;
    QTest::newRow("done") << 1.0 << "100%" << 5;
}

void TestNimboOnboardingView::progressDrivesBarRowsAndPercent()
{
    QFETCH(double, progress);
    QFETCH(QString, percent);
    QFETCH(int, doneRows);
    Wizard w;
    w.toInstalling();
    // The step is a running one for the whole table, even at 1.0, so the done marks are shown to
    // follow the progress number and not the step.
    w.manager.setInstallStep(NimboManager::InstallStep(Case::installingDeps));
    w.manager.setInstallProgress(progress);
    QCOMPARE(w.label(QStringLiteral("installPercent"))->text(), percent);
    QCOMPARE(visibleDoneRows(w), doneRows);
    auto *bar = w.child<NimboProgressTrack>(QStringLiteral("installBar"));
    // The bar has two numbers: value() is the target and must be right at once, while shown() is
    // what is drawn and may take up to two seconds to get there.
    QCOMPARE(bar->value(), progress);
    QTRY_COMPARE_WITH_TIMEOUT(bar->shown(), progress, 2000);
    // One row of the table is enough for a picture; 0.6 gives a half-filled bar with three rows
    // done.
    if (qFuzzyCompare(progress, 0.6))
        w.grab(QStringLiteral("wizard-installing.png"));
}

// The label is read straight after each write, with no event loop in between, so the view has to
// follow the manager synchronously. Before the first write it is empty, not a placeholder text.
void TestNimboOnboardingView::stepLabelFollowsPipeline()
{
    Wizard w;
    w.toInstalling();
    QCOMPARE(w.label(QStringLiteral("installStepLabel"))->text(), QString());
    w.manager.setInstallStep(NimboManager::InstallStep(Case::downloadingNode));
    QCOMPARE(w.label(QStringLiteral("installStepLabel"))->text(), QStringLiteral("Downloading Node.js..."));
    w.manager.setInstallStep(NimboManager::InstallStep::failed(QStringLiteral("Disk full")));
    // The failure shows under the bar and in the card.
    QCOMPARE(w.label(QStringLiteral("installStepLabel"))->text(), QStringLiteral("Disk full"));
    QCOMPARE(w.label(QStringLiteral("failureMessage"))->text(), QStringLiteral("Disk full"));
}

// Covers an empty log, one shorter than the limit and one far longer. The box is hidden while
// there is nothing to show, and a short log appears in full and in order.
void TestNimboOnboardingView::logBoxShowsNewestEightLines()
{
    Wizard w;
    w.toInstalling();
    QVERIFY(!w.child(QStringLiteral("logBox"))->isVisibleTo(&w.view));

    w.manager.setActivityLog({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    QVERIFY(w.child(QStringLiteral("logBox"))->isVisibleTo(&w.view));
    QCOMPARE(w.texts(QStringLiteral("logLine")), QStringList({"a", "b", "c"}));

    QStringList fifty;
    for (int i = 1; i <= 50; ++i)
        fifty << QStringLiteral("line %1").arg(i);
    w.manager.setActivityLog(fifty);
    // Runs the deletions that deleteLater() has queued, so that line widgets replaced by the new
    // log are gone before the children are searched. Without it, old lines could still be found
    // under the same name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(w.texts(QStringLiteral("logLine")), fifty.mid(42));

    // Finished tasks are green even when the line also carries a cross; failures orange; the rest muted.
    w.manager.setActivityLog({QStringLiteral("\u2705 done \u274C"), QStringLiteral("\u274C failed"), QStringLiteral("plain")});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto lines = w.view.findChildren<DekClampedText *>(QStringLiteral("logLine"));
    QCOMPARE(lines.size(), 3);
    // Writes a colour as text so that a mismatch is readable in the test output. Alpha is given in
    // rounded tenths, because its stored value need not be exactly 0.7 or 0.5: 0.698 and 0.7 both
    // become 7.
    auto rgba = [](const QColor &c) {
        return QStringLiteral("%1,%2,%3,%4").arg(c.red()).arg(c.green()).arg(c.blue()).arg(qRound(c.alphaF() * 10));
    };
    QCOMPARE(rgba(lines[0]->color()), QStringLiteral("52,199,89,7"));
    QCOMPARE(rgba(lines[1]->color()), QStringLiteral("234,130,56,10"));
    QCOMPARE(rgba(lines[2]->color()), QStringLiteral("184,177,167,5"));
    QVERIFY(w.child<QScrollArea>(QStringLiteral("logScroll"))->maximumHeight() <= 80);
}

// The tips are chosen by words in the message, whatever their case, and independently of each
// other: "node missing, so claude failed" shows both and "Disk full" shows none.
void TestNimboOnboardingView::failureCardAndRetry_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("nodeTip");
    QTest::addColumn<bool>("claudeTip");
    QTest::newRow("node") << "Node.js download failed" << true << false;
    QTest::newRow("NODE in capitals") << "NODE NOT FOUND" << true << false;
    QTest::newRow("claude") << "Claude CLI install failed" << false << true;
    QTest::newRow("both") << "node missing, so claude failed" << true << true;
    QTest::newRow("neither") << "Disk full" << false << false;
}

// Takes one failure from start to retry. The card is hidden at first, appears with the tips its
// message calls for, and RETRY starts a second install with the same token without leaving the
// installing screen.
void TestNimboOnboardingView::failureCardAndRetry()
{
    QFETCH(QString, message);
    QFETCH(bool, nodeTip);
    QFETCH(bool, claudeTip);
    Wizard w;
    w.toInstalling();
    QVERIFY(!w.child(QStringLiteral("failureBlock"))->isVisibleTo(&w.view));
    w.manager.setInstallProgress(0.45);
    w.manager.setActivityLog({QStringLiteral("\u2705 Node.js ready"), QStringLiteral("\u274C ") + message});
    w.manager.setInstallStep(NimboManager::InstallStep::failed(message));
    QVERIFY(w.child(QStringLiteral("failureBlock"))->isVisibleTo(&w.view));
    QCOMPARE(w.child(QStringLiteral("nodeTip"))->isVisibleTo(&w.view), nodeTip);
    QCOMPARE(w.child(QStringLiteral("claudeTip"))->isVisibleTo(&w.view), claudeTip);
    if (QByteArray(QTest::currentDataTag()) == "both")
        w.grab(QStringLiteral("wizard-failed.png"));
    // The link goes to the openURL hook, so no browser is started. Only the host is compared,
    // which leaves the path of the download page free to change.
    if (nodeTip) {
        w.click(QStringLiteral("nodeDownloadButton"));
        QCOMPARE(w.opened.size(), 1);
        QCOMPARE(w.opened[0].host(), QStringLiteral("nodejs.org"));
    }

    w.click(QStringLiteral("retryButton"));
    // The first entry came from the SET UP click in toInstalling, so the retry is entry 1.
    QCOMPARE(w.installs.size(), 2);
    QCOMPARE(w.installs[1].token, QStringLiteral("tok-1"));
    QCOMPARE(w.view.step(), Step::installing);
    // The pipeline's next write clears the failure.
    w.manager.setInstallStep(NimboManager::InstallStep(Case::idle));
    QVERIFY(!w.child(QStringLiteral("failureBlock"))->isVisibleTo(&w.view));
}

// A tool's long raw output: whole lines everywhere, the message once in full,
// and RETRY on screen without scrolling.
void TestNimboOnboardingView::longFailureKeepsRetryInView()
{
    Wizard w;
    w.toInstalling();
    QStringList output;
    // arg() fills the lowest-numbered marker, here %1. The "%2" of the escaped slash in the text
    // looks like a marker too and survives only because arg() is called once; a second call would
    // replace it.
    for (int i = 0; i < 30; ++i)
        output << QStringLiteral("npm ERR! 404 Not Found - GET https://registry.npmjs.org/@nimbo%2fagent-%1 - the "
                                 "package could not be found in the registry").arg(i);
    const QString message = output.join(QLatin1Char('\n'));
    w.manager.setActivityLog({QStringLiteral("\u274C ") + output.first() + QStringLiteral(" and more words after it")});
    w.manager.setInstallStep(NimboManager::InstallStep::failed(message));
    QApplication::processEvents();
    // Waits past the step animation, since sizes and positions measured during it would not be the
    // final ones.
    QTest::qWait(NimboOnboardingView::stepAnimationMs + 100);
    QCOMPARE(w.label(QStringLiteral("failureMessage"))->text(), message);
    // The label under the bar gets a shortened form: one line, ending in an ellipsis (U+2026). The
    // full text is left to the card, checked just above.
    const QString under = w.label(QStringLiteral("installStepLabel"))->text();
    QVERIFY2(under.endsWith(QChar(0x2026)) && !under.contains(QLatin1Char('\n')), qPrintable(under));
    auto *line = w.view.findChild<DekClampedText *>(QStringLiteral("logLine"));
    QVERIFY(line);
    // Asks the widget which lines it draws at its present width: two at the most, the last ending
    // in an ellipsis because text was cut. The height must then equal the height for that width,
    // or a line would be sliced through or a gap left.
    const QStringList drawn = line->visibleLines(line->width());
    QVERIFY(drawn.size() <= 2);
    QVERIFY(drawn.last().endsWith(QChar(0x2026)));
    QCOMPARE(line->height(), line->heightForWidth(line->width()));
    auto *retry = w.child<QPushButton>(QStringLiteral("retryButton"));
    // The button's rectangle is moved into the view's coordinates, because its own geometry is
    // relative to its parent and could not be compared with the view's.
    const QRect onView(retry->mapTo(&w.view, QPoint(0, 0)), retry->size());
    QVERIFY2(w.view.rect().contains(onView), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(onView.x()).arg(onView.y())
                                                             .arg(onView.width()).arg(onView.height())));
    const QStringList problems = LayoutCheck::problems(&w.view);
    LayoutCheck::savePicture(&w.view, QStringLiteral("wizard-failed-long"));
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
}

void TestNimboOnboardingView::failureMessageReadable_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QSize>("size");
    const QString sentence = QStringLiteral("The agent command could not be installed because npm reported that the "
                                            "package tarball was corrupted while it was being downloaded; ");
    // Two shapes of text are needed: one without line breaks, whose height comes from wrapping
    // alone, and one with breaks of its own. The third row has less text and a window 80 px lower,
    // where the card has less room to grow.
    QTest::newRow("one long line") << QString(sentence + sentence + sentence).trimmed() << QSize(385, 560);
    QTest::newRow("a few lines") << QStringLiteral("Node.js download failed\nHTTP 503 from the server\ntry again later")
                                 << QSize(385, 560);
    QTest::newRow("one long line, short window") << QString(sentence + sentence).trimmed() << QSize(385, 480);
}

// A message that fits under the card's cap is shown whole, wrapped, and RETRY is
// on screen, at the sizes the hub gives the wizard.
void TestNimboOnboardingView::failureMessageReadable()
{
    QFETCH(QString, message);
    QFETCH(QSize, size);
    Wizard w;
    w.view.resize(size);
    w.toInstalling();
    w.manager.setActivityLog({QStringLiteral("\u274C ") + message.section(QLatin1Char('\n'), 0, 0)});
    w.manager.setInstallStep(NimboManager::InstallStep::failed(message));
    QApplication::processEvents();
    QTest::qWait(NimboOnboardingView::stepAnimationMs + 100);
    LayoutCheck::savePicture(&w.view, QStringLiteral("wizard-failed-") + QString::fromLatin1(QTest::currentDataTag()));
    auto *scroll = w.child<QScrollArea>(QStringLiteral("failureMessageScroll"));
    QLabel *text = w.label(QStringLiteral("failureMessage"));
    // The height the message needs when wrapped to the width it really has. The first check makes
    // sure the row is a fair one, with a text under the cap; the second is the point of the test:
    // the box gives it that height, so nothing has to be scrolled.
    const int whole = text->heightForWidth(scroll->viewport()->width());
    QVERIFY2(whole <= NimboOnboardingView::maxFailureMessageHeight, qPrintable(QString::number(whole)));
    QVERIFY2(scroll->viewport()->height() >= whole,
             qPrintable(QStringLiteral("box %1 px, message %2 px").arg(scroll->viewport()->height()).arg(whole)));
    auto *retry = w.child<QPushButton>(QStringLiteral("retryButton"));
    const QRect onView(retry->mapTo(&w.view, QPoint(0, 0)), retry->size());
    QVERIFY2(w.view.rect().contains(onView), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(onView.x()).arg(onView.y())
                                                             .arg(onView.width()).arg(onView.height())));
}

// The log's path comes in two forms: behind the sentence on the same line, and on the next line
// behind an "npm ERR!" prefix. Both must lead to the same bare path on the card. An empty logFile
// means the card must show no path.
void TestNimboOnboardingView::retryInThePopupWithoutScrolling_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logFile"); // the file npm left its log in, where the message names one
    const QString logFile = QStringLiteral("/home/maria/.duroveveze/npm-cache/_logs/2026-12-15T19_08_49_123Z-debug-0.log");
    // npm's output as the installer cuts it for the card, its log's file kept.
    QTest::newRow("npm") << QStringLiteral(
        "npm install failed: Claude CLI install failed. Make sure you have internet access.\n\nnpm ERR! code E404\n"
        "npm ERR! 404 Not Found - GET https://registry.npmjs.org/@anthropic-ai%2fclaude-code - Not found\n"
        "npm ERR! A complete log of this run can be found in: ") + logFile << logFile;
    QTest::newRow("node") << QStringLiteral("npm install failed: Node.js download failed (HTTP 404)") << QString();
    const QString sentence = QStringLiteral("The agent command could not be installed because npm reported that the "
                                            "package tarball was corrupted while it was being downloaded; ");
    QTest::newRow("long, scrolls in its card") << QString(sentence + sentence + sentence + sentence).trimmed() << QString();
    // The server's dependencies: npm's whole output, its log named on two lines (npm 8).
    QStringList lines;
    for (int i = 0; i < 20; ++i)
        lines << QStringLiteral("npm ERR! 404 Not Found - GET https://registry.npmjs.org/dep-%1 - Not found").arg(i);
    QTest::newRow("long npm output, its log at the end")
        << QStringLiteral("npm install failed: ") + lines.join(QLatin1Char('\n'))
               + QStringLiteral("\n\nnpm ERR! A complete log of this run can be found in:\nnpm ERR!     ") + logFile + QLatin1Char('\n')
        << logFile;
}

// The setup as the popup shows it: the hub (its header above the wizard) in the
// popup's content area, 460 by 600 less the 75-point tab column and the
// masthead. A failure shows its first lines, the file of npm's log (whole, to
// be selected and copied), the tips and RETRY, all in view with the wizard
// scrolled to its top, where the user left it.
void TestNimboOnboardingView::retryInThePopupWithoutScrolling()
{
    QFETCH(QString, message);
    QFETCH(QString, logFile);
    TestHome home;
    NimboManager manager;
    QFont masthead;
    masthead.setPixelSize(8);
    masthead.setWeight(QFont::DemiBold);
    // The width comes to 385, the same as in failureMessageReadable. The height depends on the
    // machine's font: with metrics of 10 px it would be 600 - 26 = 574.
    const QSize area(460 - 75, 600 - (10 + 6 + QFontMetrics(masthead).height()));
    QWidget popup;
    popup.setStyleSheet(QStringLiteral("background: #141414;"));
    popup.setFixedSize(area);
    auto *column = new QVBoxLayout(&popup);
    column->setContentsMargins(0, 0, 0, 0);
    // The layout hands the hub to the popup, which deletes it. The manager is declared before the
    // popup and so outlives both.
    auto *hub = new NimboView(&manager, QStringLiteral("ann"), QStringLiteral("Ann Lee"), QString(),
                              QStringLiteral("tok-1"), [] {});
    column->addWidget(hub);
    popup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&popup));
    auto *wizard = popup.findChild<NimboOnboardingView *>();
    QVERIFY(wizard);
    // The wizard is made inside the hub, so its installer can only be replaced afterwards. This
    // has to come before the click on SET UP, which would otherwise run the real one.
    wizard->installer = [](const QString &, const QString &) {};
    auto *setUp = wizard->findChild<QPushButton *>(QStringLiteral("setUpButton"));
    QVERIFY(setUp && setUp->isVisible());
    QTest::mouseClick(setUp, Qt::LeftButton);
    QStringList log;
    // Twelve lines and the failure line are more than the eight the log box shows, so the box is
    // full and leaves the card the least room.
    for (int i = 0; i < 12; ++i)
        log << QStringLiteral("Installing step %1 of the agent's tools...").arg(i);
    log << QStringLiteral("\u274C ") + message.section(QLatin1Char('\n'), 0, 0);
    manager.setActivityLog(log);
    manager.setInstallProgress(0.45);
    manager.setInstallStep(NimboManager::InstallStep::failed(message));
    QTest::qWait(NimboOnboardingView::stepAnimationMs + 100);
    auto *scroll = wizard->findChild<QScrollArea *>(QStringLiteral("wizardScroll"));
    // Where the user left it: a scroll of the program's own would hide the
    // progress above the card.
    scroll->verticalScrollBar()->setValue(0);
    QApplication::processEvents();
    LayoutCheck::savePicture(&popup, QStringLiteral("wizard-popup-failed-")
                                         + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    auto *retry = wizard->findChild<QPushButton *>(QStringLiteral("retryButton"));
    QVERIFY(retry && retry->isVisible());
    // Wholly on the wizard and in the popup, and not under the scrolling screen
    // (which would draw over it or clip it).
    const QRect onPopup(retry->mapTo(&popup, QPoint(0, 0)), retry->size());
    const QRect onScreen(wizard->mapTo(&popup, QPoint(0, 0)), wizard->size());
    const QRect scrolling(scroll->mapTo(&popup, QPoint(0, 0)), scroll->size());
    QVERIFY2(onScreen.contains(onPopup) && popup.rect().contains(onPopup) && !scrolling.intersects(onPopup),
             qPrintable(QStringLiteral("RETRY at rows %1-%2 of the popup's content area (rows 0-%3), the wizard at "
                                       "rows %4-%5, its scrolling screen at rows %6-%7")
                            .arg(onPopup.top()).arg(onPopup.bottom()).arg(popup.height() - 1).arg(onScreen.top())
                            .arg(onScreen.bottom()).arg(scrolling.top()).arg(scrolling.bottom())));

    // In view: inside the popup and inside every scrolling area around it.
    const auto shownPart = [&](QWidget *w, const QRect &part) {
        QRect shown(w->mapTo(&popup, part.topLeft()), part.size());
        for (QWidget *p = w->parentWidget(); p && p != &popup; p = p->parentWidget())
            shown &= QRect(p->mapTo(&popup, QPoint(0, 0)), p->size());
        return shown & popup.rect();
    };
    const auto inView = [&](QWidget *w, const QRect &part) {
        return w && w->isVisible() && shownPart(w, part) == QRect(w->mapTo(&popup, part.topLeft()), part.size());
    };
    auto *text = wizard->findChild<QLabel *>(QStringLiteral("failureMessage"));
    QVERIFY(text && text->isVisible());
    // Two lines are asked for, or the whole label when it is lower than that, as with a message of
    // one line. A longer message may scroll inside its card, so its full height is not required.
    const int firstLines = std::min(text->height(), 2 * text->fontMetrics().lineSpacing());
    QVERIFY2(inView(text, QRect(0, 0, text->width(), firstLines)),
             qPrintable(QStringLiteral("the message's first lines at rows %1-%2, the popup shows %3 of them")
                            .arg(text->mapTo(&popup, QPoint(0, 0)).y()).arg(text->mapTo(&popup, QPoint(0, firstLines)).y())
                            .arg(shownPart(text, QRect(0, 0, text->width(), firstLines)).height())));
    // Only tips that are shown are checked here; which message brings up which tip is settled by
    // failureCardAndRetry.
    for (const char *tip : {"nodeTip", "claudeTip"})
        if (auto *t = wizard->findChild<QWidget *>(QString::fromLatin1(tip)); t && t->isVisible())
            QVERIFY2(inView(t, t->rect()), tip);
    auto *logLabel = wizard->findChild<QLabel *>(QStringLiteral("failureLogFile"));
    if (logFile.isEmpty()) {
        QVERIFY(!logLabel || !logLabel->isVisible());
    } else {
        QVERIFY2(logLabel && logLabel->isVisible(), "no file of npm's log on the card");
        QCOMPARE(logLabel->text(), logFile);
        // Being in view does not rule out a label squeezed too low for its wrapped path, so its
        // height is also compared with what the text needs at that width.
        QVERIFY2(inView(logLabel, logLabel->rect()) && logLabel->height() >= logLabel->heightForWidth(logLabel->width()),
                 qPrintable(QStringLiteral("the log's file %1 px high (needs %2), %3 px of it in view")
                                .arg(logLabel->height()).arg(logLabel->heightForWidth(logLabel->width()))
                                .arg(shownPart(logLabel, logLabel->rect()).height())));
        QVERIFY(logLabel->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(logLabel->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        QVERIFY2(!text->text().contains(logFile), "the log's file twice on the card");
    }
    const QStringList problems = LayoutCheck::problems(&popup);
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
}

// The same step is written twice with different results. On the welcome screen done changes
// nothing, so a setup that ended earlier cannot push the user past the start; from the installing
// screen it leads to the done screen. Progress alone does not do it: the view is still installing
// at 0.85.
void TestNimboOnboardingView::doneMovesToDoneScreenOnlyFromInstalling()
{
    Wizard w;
    w.manager.setInstallStep(NimboManager::InstallStep(Case::done));
    QCOMPARE(w.view.step(), Step::welcome);
    w.manager.setInstallStep(NimboManager::InstallStep(Case::idle));
    w.toInstalling();
    w.manager.setInstallProgress(0.85);
    w.manager.setInstallStep(NimboManager::InstallStep(Case::configuringServices));
    QCOMPARE(w.view.step(), Step::installing);
    w.manager.setInstallProgress(1.0);
    w.manager.setInstallStep(NimboManager::InstallStep(Case::done));
    QCOMPARE(w.view.step(), Step::done);
    QVERIFY(w.child(QStringLiteral("doneStep")));
    QCOMPARE(w.label(QStringLiteral("doneTitle"))->text(), QStringLiteral("Nimbo is ready"));
}

void TestNimboOnboardingView::secondSetupStartsFromAFreshStep()
{
    // The first setup of this run finished: its step and progress stay with the manager.
    Wizard w;
    w.manager.setInstallProgress(1.0);
    w.manager.setInstallStep(NimboManager::InstallStep(Case::done));
    // SET UP has to clear the step and progress left by the first run. If done stayed with the
    // manager, the installing screen would open at 100% with the old result.
    w.toInstalling();
    QCOMPARE(w.installs.size(), 1);
    QCOMPARE(w.manager.installStep(), NimboManager::InstallStep(Case::idle));
    QCOMPARE(w.label(QStringLiteral("installPercent"))->text(), QStringLiteral("0%"));
    // A failure of the new setup shows on the installing screen, with RETRY.
    w.manager.setInstallStep(NimboManager::InstallStep::failed(QStringLiteral("npm broke")));
    QCOMPARE(w.view.step(), Step::installing);
    QVERIFY(w.child(QStringLiteral("failureBlock"))->isVisible());
}

void TestNimboOnboardingView::doneScreenStatusCard()
{
    // With no username the account row shows a bare "@", so the sign is put in front of whatever
    // name there is.
    Wizard w(QString(), QStringLiteral("tok"));
    w.toInstalling();
    w.manager.setInstallStep(NimboManager::InstallStep(Case::done));
    QCOMPARE(w.view.step(), Step::done);
    const auto value = [&](const QString &row) {
        return w.child(QStringLiteral("statusRow:") + row)->findChild<QLabel *>(QStringLiteral("statusValue"))->text();
    };
    // The state of the dot is read from its "ok" property, separately from the text: the Chrome
    // row says "Connected" in both states and only the dot differs.
    const auto ok = [&](const QString &row) {
        return w.child(QStringLiteral("statusRow:") + row)->findChild<QLabel *>(QStringLiteral("statusDot"))->property("ok").toBool();
    };
    QCOMPARE(value(QStringLiteral("Server")), QStringLiteral("Running"));
    QVERIFY(ok(QStringLiteral("Server")));
    QCOMPARE(value(QStringLiteral("Account")), QStringLiteral("@"));
    QCOMPARE(value(QStringLiteral("Notifications")), QStringLiteral("Floop Chat"));
    // No browser yet: still "Connected", with an orange dot.
    QCOMPARE(value(QStringLiteral("Chrome")), QStringLiteral("Connected"));
    QVERIFY(!ok(QStringLiteral("Chrome")));

    // An empty file at the browser's path is enough to turn the dot, so the card looks for the
    // file and does not try to run it.
    const QString browser = NimboManager::chromiumBinary();
    QVERIFY(QDir().mkpath(QFileInfo(browser).path()));
    QFile f(browser);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // Creating the file tells the view nothing. A write to the manager, here new logs whose text
    // does not matter, makes the card look again, and the dot goes from false to true.
    w.manager.setLogs({QStringLiteral("redraw")});
    QVERIFY(ok(QStringLiteral("Chrome")));
    w.grab(QStringLiteral("wizard-done.png"));
}

// Creates the QApplication that the widgets need and runs the slots. The .moc include below
// belongs with it: a Q_OBJECT class defined in a .cpp file needs its generated code pulled into
// that same file.
QTEST_MAIN(TestNimboOnboardingView)
#include "tst_nimbo_onboarding_view.moc"
