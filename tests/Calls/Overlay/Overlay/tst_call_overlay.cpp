/*
 * Drives the in-call overlay with real mouse clicks and model changes, and checks which view,
 * labels, colours and requests come out. A Rig joins a call model, a recording controller, a list
 * of recent clips and a fake call page to one overlay by filling the hooks of its model. A change
 * signal from the controller or the list calls refresh, which reads the hooks again and picks the
 * view. What the overlay asks to post or invite lands in lists of the Rig, so tests compare
 * requests without sending them. Contact tests put a local HTTP server behind an environment
 * variable, which must be set before Endpoints::reload and before the chat client asks. Widgets
 * are found by object name, so renaming one in the overlay breaks checks here.
 */
#include "RecordingOutcomeText.h"
#include "CallManager.h"
#include "CallOverlayAvatar.h"
#include "CallOverlayContactsSidebar.h"
#include "CallOverlayPostRecordingView.h"
#include "CallOverlayRecordButton.h"
#include "CallOverlayStyle.h"
#include "CallRecordingController.h"
#include "CallWindowOverlay.h"
#include "ChatManager.h"
#include "Endpoints.h"
#include "FakeCallPage.h"
#include "FakeHttpServer.h"
#include "KeychainHelper.h"
#include "LayoutCheck.h"
#include "RecentRecordingList.h"
#include "TestHome.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <memory>

namespace {
// A recording clock that does not tick during a test, and a short finish.
CallRecordingController::Timing overlayTiming()
{
    CallRecordingController::Timing timing;
    // The first tick would come after a whole minute, so the checks for "00:00" and "REC 00:00"
    // hold on a slow machine too.
    timing.recordingTickMs = 60000;
    timing.finishDelayMs = 50;
    return timing;
}

// The call model with its recording side as the call panel wires them: the
// overlay reads the recording state through its hooks.
struct Rig {
    CallManager callManager{CallManager::Timing{1000, 20, 20}};
    // The overlay's hooks keep raw pointers to this controller, the clip list and the fake page.
    // These three are declared before page because members are destroyed in reverse order: the
    // overlay goes first, and no hook is left pointing at a dead object.
    CallRecordingController recording{overlayTiming()};
    RecentRecordingList recent;
    FakeCallPage callPage;
    std::unique_ptr<QWidget> page;
    // Owned by page through its layout, so it is never deleted here and is valid as long as page
    // is.
    CallWindowOverlay *overlay = nullptr;
    // One entry for each press of "Post Floop", holding the privacy that went with it.
    QStringList posted;
    QList<QPair<RecentRecording, QString>> postedRecent;
    QList<FloopContact> invited;

    // A null chat gives an overlay without a contacts sidebar. With withHooks false the post and
    // invite closures are empty, which postActionsWithoutClosures uses.
    explicit Rig(ChatManager *chat = nullptr, bool withHooks = true)
    {
        // The name is the first part of the host line, "ab12.grip.example". The call has to be
        // created as well, because copying the link and inviting a contact both need its link.
        callManager.hostUsername = QStringLiteral("ab12");
        callManager.createCall();
        page = std::make_unique<QWidget>();
        page->resize(400, 700);
        page->setAutoFillBackground(true);
        QPalette pal = page->palette();
        pal.setColor(QPalette::Window, QColor::fromRgbF(0.04f, 0.12f, 0.22f));
        page->setPalette(pal);
        auto *layout = new QVBoxLayout(page.get());
        layout->setContentsMargins(0, 0, 0, 0);
        CallWindowOverlay::Timing timing;
        // Long enough for the check right after the click, and the 50 ms wait of the snapshot, to
        // find "COPIED!" still there; short enough for the QTRY_COMPARE that follows to see "COPY
        // LINK" come back.
        timing.linkCopiedMs = 200;
        timing.sidebarSlideMs = 20;
        // A lambda and nullptr have no common type, so each conditional names its std::function
        // type outright. Without that the expressions would not compile.
        overlay = new CallWindowOverlay(
            &callManager, chat, withHooks ? std::function<void(const QString &)>([this](const QString &p) { posted << p; }) : nullptr,
            withHooks ? std::function<void(const RecentRecording &, const QString &)>(
                            [this](const RecentRecording &r, const QString &p) { postedRecent.append({r, p}); })
                      : nullptr,
            withHooks ? std::function<void(const FloopContact &)>([this](const FloopContact &c) { invited << c; })
                      : nullptr,
            timing);
        layout->addWidget(overlay);
        CallRecordingController *r = &recording;
        RecentRecordingList *list = &recent;
        // Only the recording side of the model is replaced below. The call link is still read from
        // callManager, which is why ending the call there takes the sidebar's footer away.
        auto &m = overlay->model;
        m.isRecording = [r] { return r->isRecording(); };
        m.recordingMode = [r] { return r->recordingMode(); };
        m.showRecordingPicker = [r] { return r->showRecordingPicker(); };
        // The picker flag lives in the controller, not in the overlay. A click on the record
        // button or the backdrop sets it through this hook, and the view follows when the change
        // signal comes back.
        m.setShowRecordingPicker = [r](bool show) { r->setShowRecordingPicker(show); };
        m.recordingStatus = [r] { return r->recordingStatus(); };
        m.recordingOutcome = [r] { return r->recordingOutcome(); };
        // The overlay learns only whether there is a recording to post, never its bytes.
        m.hasRecordingData = [r] { return r->recordingData().has_value(); };
        m.formattedRecordingDuration = [r] { return r->formattedRecordingDuration(); };
        m.isPosting = [r] { return r->isPosting(); };
        m.postedFloopURL = [r] { return r->postedFloopURL(); };
        m.savedRecordingPath = [r] { return r->savedRecordingPath(); };
        m.recentRecordings = [list] { return list->recentRecordings(); };
        FakeCallPage *p = &callPage;
        // The page's hooks are fetched at the moment of the press, not when the Rig is built.
        m.startRecording = [r, p](RecordingMode mode) { r->startRecording(mode, nullptr, p->hooks()); };
        m.stopRecording = [r, p] { r->stopRecording(nullptr, p->hooks()); };
        // Sender and receiver live on the same thread, so refresh runs inside the emit. That is
        // what lets tests compare the view on the line after a click or a setter.
        QObject::connect(&recording, &CallRecordingController::changed, overlay, &CallWindowOverlay::refresh);
        QObject::connect(&recent, &RecentRecordingList::recentRecordingsChanged, overlay, &CallWindowOverlay::refresh);
        // Assigning a hook sends no signal, so the overlay has to be told to read the new ones
        // before it is first shown.
        overlay->refresh();
        page->show();
        // The click helper needs widgets that are really visible, so the Rig is ready only when
        // the window has been exposed.
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }

    // Rows being replaced linger hidden until deleted; only shown ones count.
    template <typename T> QList<T *> visibleChildren(const QString &name) const
    {
        QList<T *> out;
        for (T *w : overlay->findChildren<T *>(name))
            if (w->isVisibleTo(overlay))
                out << w;
        return out;
    }
    // Finds the first match at any depth, hidden widgets included, and gives null when there is
    // none. Names that occur more than once, such as rows, go through visibleChildren instead.
    template <typename T = QWidget> T *child(const QString &name) const
    {
        return overlay->findChild<T *>(name);
    }
    // isVisibleTo asks whether the widget would show if the overlay did, so a hidden parent view
    // counts as not shown. A missing widget counts as not shown too, so a mistyped name makes a
    // negative check pass.
    bool shown(const QString &name) const
    {
        QWidget *w = child(name);
        return w && w->isVisibleTo(overlay);
    }
    QString text(const QString &name) const
    {
        auto *label = child<QLabel>(name);
        // A missing label yields a text that no check expects, so the comparison fails with a
        // readable message instead of following a null pointer.
        return label ? label->text() : QStringLiteral("<none>");
    }
    void click(const QString &name) const
    {
        QWidget *w = child(name);
        QVERIFY2(w && w->isVisible(), qPrintable(name));
        // The press lands on the widget's centre, in its own coordinates. For a container this may
        // be a spot a child covers, which is why the backdrop test picks a corner itself.
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    // The name of the view the body has picked: "normalView", "fullAVRecordingView",
    // "processingView" or "postRecordingView". It says nothing of whether the picker lies on top.
    QString main() const { return overlay->mainView()->objectName(); }
    // To be called once a recording has been started and stopped. The bytes travel as base64 text,
    // and the helper comes back when the controller is no longer finishing, so the resulting view
    // can be compared at once.
    void finishRecording(const QByteArray &bytes)
    {
        recording.handleRecordingComplete(callPage.handOver(QString::fromLatin1(bytes.toBase64())));
        // The page's recording is decoded and written on a worker.
        QVERIFY(QTest::qWaitFor([this] { return !recording.isFinishing(); }, 10000));
    }
    // The overlay at the panel's real size: nothing cut, nothing overlapping. The
    // picture goes to the test's own temporary folder.
    void snapshot(const QString &name)
    {
        // Layouts settle over a few posted events after a state change.
        QTest::qWait(50);
        const QStringList problems = LayoutCheck::problems(page.get());
        // The picture is saved before the verdict, so a layout that fails the check leaves its
        // picture too.
        LayoutCheck::savePicture(page.get(), QStringLiteral("call_overlay_") + name);
        QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
    }
};

// Makes a plain one-colour picture in memory. The format argument decides the encoding: the
// thumbnail of call_a is written as "JPEG" with the same helper.
QByteArray pngBytes(const QColor &color, QSize size = {8, 8}, const char *format = "PNG")
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile::open does not create missing folders, so the path is made first. The file is closed
    // when f goes out of scope, and its bytes are on disk before a scan looks for them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// Stands in for the user's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // QDesktopServices finds this by its name through the meta-object, so it has to stay
    // invokable, keep the name "open" and take one QUrl.
    Q_INVOKABLE void open(const QUrl &url) { opened.append(url); }
};

// Qt Test runs each private slot as a test, and one whose name ends in _data fills the table for
// its namesake. Each test builds its own widgets and models, so what passes from one to the next
// is process-wide: the environment and the endpoints read from it.
class TestCallOverlay : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The host line is built from this address without its scheme. Setting the variable alone
        // is not enough: reload makes Endpoints take it up.
        qputenv("FG_PROGRAM_WEB_URL", "https://grip.example");
        Endpoints::reload();
    }

    // The usual path: record, Full A/V view, stop, processing, post view,
    // picker, another mode, a failed recording.
    void recordingViewsFollowTheModel()
    {
        Rig rig;
        QCOMPARE(rig.main(), QStringLiteral("normalView"));
        QVERIFY(!rig.shown(QStringLiteral("recordingBadge")));
        QVERIFY(!rig.child<CallOverlayRecordButton>(QStringLiteral("recordButton"))->stopLook());
        QVERIFY(!rig.overlay->pickerShown());
        rig.snapshot(QStringLiteral("normal"));

        // From rest the record button starts a Full A/V recording directly; the picker comes in
        // only through the post view's button further down.
        rig.click(QStringLiteral("recordButton"));
        QVERIFY(rig.recording.isRecording());
        QCOMPARE(rig.recording.recordingMode(), RecordingMode::fullAV);
        QCOMPARE(rig.main(), QStringLiteral("fullAVRecordingView"));
        QVERIFY(!rig.shown(QStringLiteral("recordButton")));
        QCOMPARE(rig.text(QStringLiteral("recordingClock")), QStringLiteral("00:00"));
        const auto hostLines = rig.overlay->findChildren<QLabel *>(QStringLiteral("hostLine"));
        // The loop below would pass without checking anything if no host line were found, so the
        // list must not be empty.
        QVERIFY(!hostLines.isEmpty());
        for (QLabel *line : hostLines)
            QCOMPARE(line->text(), QStringLiteral("ab12.grip.example"));
        // The picker never lies over a Full A/V recording.
        rig.recording.setShowRecordingPicker(true);
        QVERIFY(!rig.overlay->pickerShown());
        QVERIFY(!rig.shown(QStringLiteral("modePicker")));
        rig.snapshot(QStringLiteral("fullav"));

        rig.click(QStringLiteral("stopButton"));
        QVERIFY(!rig.recording.isRecording());
        // Nothing has been handed over yet, so processing lasts until finishRecording below and
        // the snapshot cannot race with the end of it.
        QCOMPARE(rig.main(), QStringLiteral("processingView"));
        QVERIFY(!rig.overlay->pickerShown());
        QCOMPARE(rig.text(QStringLiteral("processingCaption")), QStringLiteral("+clipmaxxing.."));
        rig.snapshot(QStringLiteral("processing"));

        // The flag set during the recording is still on. With data kept it would give the normal
        // view under the picker instead of the post view, as the row "data under picker" in
        // bodyRules_data shows.
        rig.recording.setShowRecordingPicker(false);
        rig.finishRecording(QByteArray(250000, 'x'));
        QCOMPARE(rig.main(), QStringLiteral("postRecordingView"));
        // 250000 bytes are 0.25 of a million, shown rounded up as 0.3. A division by 1048576 would
        // give 0.24 and so "0.2MB", which means this number also fixes the unit.
        QCOMPARE(rig.text(QStringLiteral("statusLabel")), QStringLiteral("Saved 0.3MB"));
        QCOMPARE(rig.text(QStringLiteral("savedFileName")), QStringLiteral("video.mp4"));

        // The post view's record button opens the picker over the normal view.
        rig.click(QStringLiteral("recordAgainButton"));
        QVERIFY(rig.recording.showRecordingPicker());
        QCOMPARE(rig.main(), QStringLiteral("normalView"));
        QVERIFY(rig.overlay->pickerShown());
        rig.snapshot(QStringLiteral("picker"));
        // The card's title does nothing; the backdrop closes the picker.
        rig.click(QStringLiteral("modePickerTitle"));
        QVERIFY(rig.overlay->pickerShown());
        auto *picker = rig.child(QStringLiteral("modePicker"));
        // Near the corner the click misses the centred card and hits the backdrop. The default
        // centre of the click helper would land on the card.
        QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!rig.recording.showRecordingPicker());
        // Opening the picker did not drop the kept recording, so closing it brings the post view
        // back rather than a bare normal view.
        QCOMPARE(rig.main(), QStringLiteral("postRecordingView"));

        // A mode from the picker: recording data goes, the badge and stop square show.
        rig.click(QStringLiteral("recordAgainButton"));
        rig.click(QStringLiteral("modeRow_audioOnly"));
        QVERIFY(rig.recording.isRecording());
        QCOMPARE(rig.recording.recordingMode(), RecordingMode::audioOnly);
        QVERIFY(!rig.overlay->pickerShown());
        QCOMPARE(rig.main(), QStringLiteral("normalView"));
        QVERIFY(rig.shown(QStringLiteral("recordingBadge")));
        QCOMPARE(rig.text(QStringLiteral("recordingBadgeText")), QStringLiteral("REC 00:00"));
        // During a recording of another mode the normal view stays up, and its record button
        // doubles as the stop button.
        QVERIFY(rig.child<CallOverlayRecordButton>(QStringLiteral("recordButton"))->stopLook());
        rig.snapshot(QStringLiteral("recording_audio"));

        // The record button stops a recording of another mode.
        rig.click(QStringLiteral("recordButton"));
        QVERIFY(!rig.recording.isRecording());
        QCOMPARE(rig.main(), QStringLiteral("processingView"));
        // Empty bytes end the recording as a failure with nothing kept. That is why the body falls
        // back to the normal view and not to the post view.
        rig.recording.handleRecordingComplete(rig.callPage.handOver({}));
        // The failure may arrive a little after the hand-over, so it is waited for; the view is
        // compared once the status is there.
        QTRY_COMPARE(rig.recording.recordingStatus(), QStringLiteral("Recording failed: no data"));
        QCOMPARE(rig.main(), QStringLiteral("normalView"));
        QVERIFY(!rig.shown(QStringLiteral("recordingBadge")));
        // Nothing to post: the normal view says why, in the failure colour.
        QVERIFY(rig.shown(QStringLiteral("failedStatusPill")));
        QCOMPARE(rig.text(QStringLiteral("failedStatusLabel")), QStringLiteral("Recording failed: no data"));
        // Puts a second kind of failure straight into the controller, so the red is checked for
        // more than the "no data" case reached by clicks.
        rig.recording.setRecordingOutcome(RecordingOutcome::of(RecordingOutcome::Kind::noFrames));
        const auto *failed = rig.child<QLabel>(QStringLiteral("failedStatusLabel"));
        // foregroundRole names the palette entry the label draws its text with, so this compares
        // the colour of the text itself.
        QCOMPARE(failed->palette().color(failed->foregroundRole()), CallOverlayStyle::red());
        rig.snapshot(QStringLiteral("recording_failed"));
        // A new recording clears it.
        rig.click(QStringLiteral("recordButton"));
        QVERIFY(!rig.shown(QStringLiteral("failedStatusPill")));
    }

    // Which view the body picks for states the usual path does not reach.
    void bodyRules_data()
    {
        // Together the rows fix the order of the rules. A running recording comes first: Full A/V
        // has its own view, another mode keeps the normal one. Then comes processing, then kept
        // data, which gives the post view only while the picker is closed. What is left is the
        // normal view.
        QTest::addColumn<bool>("recording");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("data");
        QTest::addColumn<QString>("view");
        QTest::addColumn<bool>("pickerShown");
        const int fullAV = int(RecordingMode::fullAV);
        const int guest = int(RecordingMode::guestVideo);
        const int processing = int(RecordingOutcome::Kind::processing);
        const int none = int(RecordingOutcome::Kind::none);
        const int saved = int(RecordingOutcome::Kind::saved);
        QTest::newRow("full A/V with picker flag") << true << fullAV << none << true << false
                                                   << "fullAVRecordingView" << false;
        // An outcome that still says processing must not lay the processing view over a recording
        // that is running.
        QTest::newRow("processing text while recording other mode")
            << true << guest << processing << false << false << "normalView" << false;
        QTest::newRow("processing text while recording full A/V")
            << true << fullAV << processing << false << false << "fullAVRecordingView" << false;
        QTest::newRow("failed, nothing kept") << false << guest << int(RecordingOutcome::Kind::noData) << false << false
                                              << "normalView" << false;
        // Processing wins over two things at once here, the picker flag and the kept data.
        QTest::newRow("processing hides picker") << false << guest << processing << true << true << "processingView"
                                                 << false;
        // The one row where the picker shows: no recording runs, nothing is being processed, and
        // the flag is set.
        QTest::newRow("data under picker") << false << guest << saved << true << true << "normalView" << true;
        QTest::newRow("data, picker closed") << false << guest << saved << false << true
                                             << "postRecordingView" << false;
        // Data kept from before must not bring up the post view while a new recording runs.
        QTest::newRow("data while recording") << true << guest << none << false << true << "normalView" << false;
    }
    void bodyRules()
    {
        QFETCH(bool, recording);
        QFETCH(int, mode);
        QFETCH(int, kind);
        QFETCH(bool, picker);
        QFETCH(bool, data);
        QFETCH(QString, view);
        QFETCH(bool, pickerShown);
        Rig rig;
        auto &m = rig.overlay->model;
        // Each hook answers with a fixed value from the row, so combinations can be set up that
        // clicking through the controller would not give.
        m.isRecording = [recording] { return recording; };
        m.recordingMode = [mode] { return RecordingMode(mode); };
        const RecordingOutcome outcome = RecordingOutcome::of(RecordingOutcome::Kind(kind));
        m.recordingOutcome = [outcome] { return outcome; };
        // The text is made from the same outcome, so the two hooks cannot contradict each other.
        m.recordingStatus = [outcome] { return RecordingOutcomeText::callStatus(outcome); };
        m.showRecordingPicker = [picker] { return picker; };
        m.hasRecordingData = [data] { return data; };
        // Replacing the hooks sends no change signal; without this call the overlay would still
        // show what the Rig's controller told it.
        rig.overlay->refresh();
        QCOMPARE(rig.main(), view);
        QCOMPARE(rig.overlay->pickerShown(), pickerShown);
        // The overlay's own answer and the real visibility of the widget are checked apart, so one
        // cannot be right while the other is wrong.
        QCOMPARE(rig.shown(QStringLiteral("modePicker")), pickerShown);
        // The row's view name is also the object name of the widget, so this proves that the
        // picked view is really showing.
        QCOMPARE(rig.shown(view), true);
    }

    // With nothing else wired, the overlay reads and drives the call model itself.
    void drivesTheCallModel()
    {
        // Declared first so that it goes last, after the manager and the overlay. The check for
        // exactly one recent recording further down relies on starting with no clips.
        TestHome home;
        CallManager manager;
        QString recordingId;
        // The id given at the start of the recording is kept, because the completion event below
        // sends it back to say which recording the data belongs to.
        manager.jsStartRecording = [&](const QString &, const QString &id) { recordingId = id; };
        // Does nothing, so the stop gets no answer and the overlay stays in processing until the
        // test sends the event itself.
        manager.jsStopRecording = [] {};
        manager.createCall();
        QWidget page;
        page.resize(400, 700);
        auto *layout = new QVBoxLayout(&page);
        layout->setContentsMargins(0, 0, 0, 0);
        // No chat, no post or invite closures and no timing: the overlay falls back on what it
        // wires to the call manager itself.
        auto *overlay = new CallWindowOverlay(&manager, nullptr, nullptr, nullptr, nullptr);
        layout->addWidget(overlay);
        page.show();
        auto view = [overlay] { return overlay->mainView()->objectName(); };
        auto click = [overlay](const char *name) {
            auto *w = overlay->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(w && w->isVisible(), name);
            QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        };
        QCOMPARE(view(), QStringLiteral("normalView"));
        click("recordButton");
        QVERIFY(manager.isRecording());
        QCOMPARE(view(), QStringLiteral("fullAVRecordingView"));
        click("stopButton");
        QCOMPARE(manager.recordingStatus(), QStringLiteral("Processing..."));
        QCOMPARE(view(), QStringLiteral("processingView"));
        QVariantMap data;
        data.insert(QStringLiteral("data"), QString::fromLatin1(QByteArray(3000, 'w').toBase64()));
        data.insert(QStringLiteral("recordingId"), recordingId);
        // The recording's bytes enter as a web event, base64 text in a map, rather than through a
        // controller call as in the Rig.
        manager.handleWebEvent(QStringLiteral("recordingComplete"), data);
        QTRY_COMPARE(view(), QStringLiteral("postRecordingView"));
        QCOMPARE(overlay->recentRecordings().size(), 1);
        click("recordAgainButton");
        QVERIFY(manager.showRecordingPicker());
        QVERIFY(overlay->pickerShown());
        click("modeRow_guestVideo");
        QVERIFY(manager.isRecording());
        QCOMPARE(manager.recordingMode(), RecordingMode::guestVideo);
        QCOMPARE(view(), QStringLiteral("normalView"));
        // The manager has a call, but no chat client was given, so there is no sidebar for the
        // button to open.
        QVERIFY(!overlay->findChild<QWidget *>(QStringLiteral("openContactsButton"))->isVisibleTo(overlay));
        // Ends the guest recording started from the picker, so none is running when the widgets
        // and the manager are destroyed.
        manager.stopRecording();
    }

    // Clicks land on drawn elements only; the rest of the overlay lets them through.
    void onlyDrawnElementsTakeClicks()
    {
        Rig rig;
        // QWidget::mask is empty as long as none has been set, so this waits for the overlay to
        // set its first one.
        QTRY_VERIFY(!rig.overlay->mask().isEmpty());
        // The mask is in overlay coordinates, so the widget's rectangle is mapped there before the
        // two are compared. A true result means that the mask reaches the widget.
        auto covers = [&](const QString &name) {
            QWidget *w = rig.child(name);
            return rig.overlay->mask().contains(QRect(w->mapTo(rig.overlay, QPoint(0, 0)), w->size()));
        };
        QVERIFY(covers(QStringLiteral("recordButton")));
        // In the normal view nothing is drawn at the centre, while the open picker's backdrop
        // takes it in. One point is therefore enough to see the mask grow and shrink again.
        const QPoint middle = rig.overlay->rect().center();
        QVERIFY(!rig.overlay->mask().contains(middle));
        rig.recording.setShowRecordingPicker(true);
        QTRY_VERIFY(rig.overlay->mask().contains(middle));
        rig.recording.setShowRecordingPicker(false);
        QTRY_VERIFY(!rig.overlay->mask().contains(middle));
    }

    // The placeholder letter is the name's first whole character.
    void avatarLetters()
    {
        // A whole character may be several code points: an emoji joined by U+200D, a flag made of
        // two regional letters, or a letter with a combining accent. Taking the first QChar would
        // cut these apart. Letters are raised to upper case with their accent kept, and an empty
        // name gives an empty letter.
        const QList<QPair<QString, QString>> cases{
            {QString::fromUtf8("\xC3\xA9lodie"), QString::fromUtf8("\xC3\x89")},
            {QStringLiteral("\U0001F469\u200D\U0001F4BB Dev"), QStringLiteral("\U0001F469\u200D\U0001F4BB")},
            {QStringLiteral("\U0001F1EB\U0001F1F7 Paris"), QStringLiteral("\U0001F1EB\U0001F1F7")},
            {QStringLiteral("e\u0301mile"), QStringLiteral("E\u0301")},
            {QString(), QString()}};
        for (const auto &[name, letter] : cases)
            QCOMPARE(CallOverlayAvatar(name, std::nullopt).placeholderLetter(), letter);
    }

    void contactsSidebar()
    {
        FakeHttpServer server;
        // This contact has no pfp_url, so its avatar must show the placeholder letter; the next
        // one has a picture that the fake server delivers.
        QJsonObject first{{"room_id", "c1"}, {"type", "direct"},
                          {"recipient", QJsonObject{{"id", "u1"}, {"username", "elo"}, {"full_name", QString::fromUtf8("élodie Marchal")}}}};
        QJsonObject second{{"room_id", "c2"}, {"type", "direct"},
                           {"recipient", QJsonObject{{"id", "u2"},
                                                     {"username", "bo"},
                                                     {"full_name", QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308")},
                                                     {"pfp_url", server.baseUrl() + "/pfp/bo.png"}}}};
        // A long right-to-left name and a group: both fit the column and show their names.
        QJsonObject third{{"room_id", "c3"}, {"type", "direct"},
                          {"recipient", QJsonObject{{"id", "u3"}, {"username", "a_very_long_user_name_indeed"},
                                                    {"full_name", QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D "
                                                                                    "\xD7\xA2\xD7\x9C\xD7\x99\xD7\x9B\xD7\x9D "
                                                                                    "\xD7\x97\xD7\x91\xD7\xA8\xD7\x99\xD7\x9D "
                                                                                    "\xD7\x98\xD7\x95\xD7\x91\xD7\x99\xD7\x9D")}}}};
        // A group has no recipient: its name stands at the top level, and there is no user name to
        // put on a second line.
        QJsonObject group{{"room_id", "g1"}, {"type", "group"}, {"name", "Weekend hiking club of the north"}};
        server.on("GET", QStringLiteral("/chat"),
                  FakeResponse::json(200, QJsonObject{{"chats", QJsonArray{first, second, third, group}}}));
        server.on("GET", QStringLiteral("/pfp/bo.png"),
                  FakeResponse{200, pngBytes(Qt::red, {40, 40}), {{"Content-Type", "image/png"}}});
        // Has to come before the chat client's first request, since the server gets its address
        // only at run time.
        qputenv("FG_PLATFORM_API_URL", server.baseUrl().toUtf8());
        Endpoints::reload();
        ChatManager chat;
        // The spy is set up before the fetch, so the signal cannot slip past between the request
        // and the wait.
        QSignalSpy contactsChanged(&chat, &ChatManager::contactsChanged);
        chat.fetchContacts(QStringLiteral("token"));
        QVERIFY(contactsChanged.wait(5000));
        QCOMPARE(chat.contacts().size(), 4);

        Rig rig(&chat);
        QVERIFY(!rig.overlay->sidebarShown());
        // Taken while the sidebar is closed. Opening it narrows the call area by sidebarWidth
        // instead of covering it, and closing must give back exactly this width.
        const int fullWidth = rig.child(QStringLiteral("callArea"))->width();
        rig.click(QStringLiteral("openContactsButton"));
        QVERIFY(rig.overlay->showContactsSidebar());
        // The column slides in over sidebarSlideMs, so its final width is waited for and not read
        // at once.
        QTRY_COMPARE(rig.child(QStringLiteral("sidebarColumn"))->width(), CallWindowOverlay::sidebarWidth);
        QTRY_COMPARE(rig.child(QStringLiteral("callArea"))->width(), fullWidth - CallWindowOverlay::sidebarWidth);
        QVERIFY(!rig.shown(QStringLiteral("openContactsButton")));

        QCOMPARE(rig.overlay->sidebarColumnWidth(), CallWindowOverlay::sidebarWidth);
        auto rows = rig.visibleChildren<QAbstractButton>(QStringLiteral("contactRow"));
        QCOMPARE(rows.size(), 4);
        // Looks a row up by its contact id instead of its position, so the checks do not depend on
        // the order of the list. The return type is spelled out because the lambda returns a row
        // in one place and nullptr in another.
        auto rowOf = [&](const QString &id) -> QAbstractButton * {
            for (QAbstractButton *r : rows)
                if (r->property("contactId") == id)
                    return r;
            return nullptr;
        };
        QAbstractButton *elodie = rowOf(QStringLiteral("u1"));
        QAbstractButton *bo = rowOf(QStringLiteral("u2"));
        QWidget *column = rig.child(QStringLiteral("sidebarColumn"));
        for (QAbstractButton *r : rows) {
            // Inside the column with its mark in view; its texts drawn whole or elided.
            const QRect inColumn(r->mapTo(column, QPoint(0, 0)), r->size());
            QVERIFY2(column->rect().contains(inColumn), qPrintable(r->property("contactId").toString()));
            // Hidden and empty labels are passed over, such as the second line of the group row.
            // For the others the text must be no wider than the label, so a long name has to be
            // shortened in the text itself and not merely clipped.
            for (QLabel *l : r->findChildren<QLabel *>())
                if (l->isVisibleTo(r) && !l->text().isEmpty())
                    QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(), qPrintable(l->text()));
        }
        auto *rtlName = rowOf(QStringLiteral("u3"))->findChild<QLabel *>(QStringLiteral("contactName"));
        // Text is stored in reading order, so for a right-to-left name too the ellipsis is the
        // last character and the name's own first letter stays first.
        QVERIFY(rtlName->text().endsWith(QChar(0x2026)));
        QVERIFY(rtlName->text().startsWith(QString::fromUtf8("\xD7\xA9")));
        QAbstractButton *club = rowOf(QStringLiteral("g1"));
        QVERIFY(club->findChild<QLabel *>(QStringLiteral("contactName"))->text().startsWith(QStringLiteral("Weekend")));
        QVERIFY(!club->findChild<QLabel *>(QStringLiteral("contactSecondLine"))->isVisibleTo(club));
        QCOMPARE(elodie->findChild<CallOverlayAvatar *>()->placeholderLetter(), QString::fromUtf8("É"));
        // The picture comes from the server after the row is built, so the avatar gets it later.
        QTRY_VERIFY(bo->findChild<CallOverlayAvatar *>()->hasPicture());
        QCOMPARE(elodie->findChild<QLabel *>(QStringLiteral("contactSecondLine"))->text(), QStringLiteral("@elo"));
        {
            // A name that is an emoji sequence shows one picture in colour, not
            // a grey flag beside a rainbow.
            auto *flag = bo->findChild<QLabel *>(QStringLiteral("contactName"));
            QCOMPARE(flag->text(), QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308"));
            QImage image(flag->size(), QImage::Format_ARGB32);
            image.fill(Qt::black);
            // DrawChildren without the window background leaves the black fill untouched, so lit
            // pixels come from the label's text.
            flag->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // left and right start crossed over. If nothing is drawn they stay so, and the
            // measured width is minus the image width, which would pass the width check; the count
            // of coloured pixels catches that case.
            int coloured = 0, left = image.width(), right = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The saturation limit drops grey and white pixels, the value limit drops dark
                    // edge pixels whose hue means little.
                    coloured += c.hsvSaturation() > 80 && c.value() > 60;
                    if (c.red() + c.green() + c.blue() > 60) {
                        left = qMin(left, x);
                        right = qMax(right, x);
                    }
                }
            QVERIFY2(coloured >= 10, qPrintable(QString::number(coloured)));
            // One glyph may be up to 1.6 times the font size wide: at 15 pixels the limit is 24.
            // Two glyphs side by side would go over it. The font must be sized in pixels, because
            // pixelSize gives -1 for one sized in points.
            QVERIFY2(right - left + 1 <= flag->font().pixelSize() * 8 / 5, qPrintable(QString::number(right - left + 1)));
        }

        // One invitation per contact, whatever the number of taps.
        QTest::mouseClick(elodie, Qt::LeftButton, {}, elodie->rect().center());
        QTest::mouseClick(elodie, Qt::LeftButton, {}, elodie->rect().center());
        QCOMPARE(rig.invited.size(), 1);
        QCOMPARE(rig.invited[0].id, QStringLiteral("u1"));
        // The contact handed over carries the id of its chat room along with its own, so both
        // parts of the parsed entry have to survive.
        QCOMPARE(rig.invited[0].roomId, QStringLiteral("c1"));
        // The mark takes the place of "@elo" on the second line, and the row's invited property
        // turns with it.
        QCOMPARE(elodie->findChild<QLabel *>(QStringLiteral("contactSecondLine"))->text(), QStringLiteral("INVITED"));
        QVERIFY(elodie->property("invited").toBool());
        QVERIFY(!bo->property("invited").toBool());

        // Copy link: the call's link on the clipboard, "COPIED!" for a while.
        QVERIFY(rig.shown(QStringLiteral("copyLinkButton")));
        rig.click(QStringLiteral("copyLinkButton"));
        // The optional link is read without a check, which holds because the Rig created a call.
        QCOMPARE(QGuiApplication::clipboard()->text(), *rig.callManager.callURL());
        QCOMPARE(rig.text(QStringLiteral("copyLinkLabel")), QStringLiteral("COPIED!"));
        rig.snapshot(QStringLiteral("sidebar"));
        QTRY_COMPARE(rig.text(QStringLiteral("copyLinkLabel")), QStringLiteral("COPY LINK"));

        // The footer goes with the call link (the end-of-call reset).
        rig.callManager.endCall();
        // The link need not be gone when endCall returns, so this waits for it. The footer is then
        // expected to be hidden already.
        QTRY_VERIFY(!rig.callManager.callURL());
        QVERIFY(!rig.shown(QStringLiteral("copyLinkButton")));
        // Without a link nothing can be sent: a tap marks nobody as invited.
        QTest::mouseClick(bo, Qt::LeftButton, {}, bo->rect().center());
        QCOMPARE(rig.invited.size(), 1);
        QVERIFY(!bo->property("invited").toBool());

        // Closing keeps the invitations.
        rig.click(QStringLiteral("closeSidebarButton"));
        // The flag flips with the click, while the column has yet to slide out; hence the waits
        // for visibility and width that follow.
        QVERIFY(!rig.overlay->showContactsSidebar());
        QTRY_VERIFY(!rig.shown(QStringLiteral("sidebarColumn")));
        QTRY_COMPARE(rig.child(QStringLiteral("callArea"))->width(), fullWidth);
        QCOMPARE(rig.overlay->sidebarColumnWidth(), 0);
        rig.click(QStringLiteral("openContactsButton"));
        QTRY_VERIFY(rig.shown(QStringLiteral("sidebarColumn")));
        // The invitations outlast the closing and also the end of the call further up.
        QCOMPARE(rig.overlay->invitedContactIds(), QSet<QString>{QStringLiteral("u1")});

        // Without a chat client there is no sidebar at all.
        Rig lone;
        // The button that opens the sidebar is hidden here, so the request is made directly.
        lone.overlay->setShowContactsSidebar(true);
        QVERIFY(!lone.overlay->sidebarShown());
        QVERIFY(!lone.shown(QStringLiteral("sidebarColumn")));
        QVERIFY(!lone.shown(QStringLiteral("openContactsButton")));
    }

    // A call opened by a link: nothing has loaded the chat list yet. Opening
    // the column asks for it, says that it is loading, then shows the
    // contacts or that there are none. A list that could not be had says why,
    // in the contact picker's words; so does a later opening whose load is
    // refused after a list had come, without the earlier list's rows.
    void sidebarLoadsContactsWhenItShows_data()
    {
        QTest::addColumn<int>("status"); // 0: the connection is cut without an answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("afterAList");
        QTest::newRow("two contacts")
            << 200
            << QByteArray(R"({"chats":[{"room_id":"c1","type":"direct","recipient":{"id":"u1","username":"elo","full_name":"Elo"}},)"
                          R"({"room_id":"c2","type":"direct","recipient":{"id":"u2","username":"bo","full_name":"Bo"}}]})")
            << 2 << QString() << false;
        // An empty list is a successful answer, yet it shows a message too. The message is
        // therefore not a sign of failure by itself.
        QTest::newRow("none") << 200 << QByteArray(R"({"chats":[]})") << 0
                              << CallOverlayContactsSidebar::noContactsText << false;
        const QString signIn = QStringLiteral("Session expired \u2014 please sign in again");
        // Adds two rows for each failure: one where the first load fails, and one where a good
        // list was shown before. Both expect zero rows, so the old contact must not linger beside
        // the message.
        const auto failure = [](const char *name, int status, const QByteArray &body, const QString &message) {
            QTest::addRow("%s", name) << status << body << 0 << message << false;
            QTest::addRow("%s, after a list", name) << status << body << 0 << message << true;
        };
        failure("session expired", 401, R"({"error":"unauthorized"})", signIn);
        // A 403 reads the same as a 401: both ask the user to sign in again.
        failure("not allowed", 403, R"({"error":"forbidden"})", signIn);
        failure("server fault", 500, R"({"error":"boom"})", QStringLiteral("The server failed (HTTP 500)"));
        failure("refused", 404, R"({"error":"not found"})", QStringLiteral("The server refused the request (HTTP 404)"));
        failure("connection cut", 0, QByteArray(), QStringLiteral("No connection to the server"));
        // The request succeeds, but "chats" is an object where an array is expected. That must
        // read as a fault and not as an empty contact list.
        failure("not the list", 200, R"({"chats":{"room_id":"c1"}})",
                QStringLiteral("The contact list could not be read"));
    }
    void sidebarLoadsContactsWhenItShows()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, rows);
        QFETCH(QString, message);
        QFETCH(bool, afterAList);
        TestHome home;
        KeychainHelper::reloadFromDisk();
        // The overlay loads the contacts with the stored token, so it must be there before the
        // column opens. The request's "Bearer tok" header is checked against it below.
        KeychainHelper::set(QStringLiteral("tok"), KeychainHelper::accessTokenKey);
        FakeHttpServer server;
        // Answers added for the same path are used in turn: the one-contact list goes to the first
        // opening, the row's own reply to the second.
        if (afterAList)
            server.on("GET", QStringLiteral("/chat"),
                      FakeResponse::json(200, QByteArray(R"({"chats":[{"room_id":"c1","type":"direct",)"
                                                         R"("recipient":{"id":"u1","username":"elo","full_name":"Elo"}}]})")));
        FakeResponse reply = FakeResponse::json(status ? status : 200, body);
        // The delay keeps the load running long enough for the "loading" text to be seen.
        reply.delayMs = 300;
        // Status 0 is no HTTP status. The reply is then built with 200 as a filler, and drop cuts
        // the connection before an answer arrives.
        reply.drop = status == 0;
        server.on("GET", QStringLiteral("/chat"), reply);
        qputenv("FG_PLATFORM_API_URL", server.baseUrl().toUtf8());
        Endpoints::reload();
        // A failed check returns from the test early, so the clean-up sits in a guard. It runs
        // after chat and rig are gone, as they are declared later, but before the server and the
        // home.
        const auto restore = qScopeGuard([] {
            KeychainHelper::remove(KeychainHelper::accessTokenKey);
            qunsetenv("FG_PLATFORM_API_URL");
            Endpoints::reload();
        });
        ChatManager chat;
        Rig rig(&chat);
        // Building and showing the overlay must not load the list; the request belongs to opening
        // the column.
        QVERIFY(server.requestsTo(QStringLiteral("/chat")).isEmpty());
        if (afterAList) {
            // Opened once, the list shown, closed.
            rig.click(QStringLiteral("openContactsButton"));
            QTRY_COMPARE(rig.visibleChildren<QAbstractButton>(QStringLiteral("contactRow")).size(), 1);
            rig.click(QStringLiteral("closeSidebarButton"));
            // Closing is waited out, and the open button has to be back, before the next click;
            // the click helper fails on a hidden widget.
            QTRY_VERIFY(!rig.shown(QStringLiteral("contactsSidebar")));
            QTRY_VERIFY(rig.shown(QStringLiteral("openContactsButton")));
        }
        rig.click(QStringLiteral("openContactsButton"));
        if (!afterAList) {
            QTRY_VERIFY(rig.shown(QStringLiteral("contactsMessage")));
            QCOMPARE(rig.text(QStringLiteral("contactsMessage")), CallOverlayContactsSidebar::loadingText);
        }
        // The count runs over the whole test, so a row with an earlier list has to see a second
        // request: reopening loads again instead of showing what it had.
        QVERIFY(server.waitForRequests(afterAList ? 2 : 1));
        QCOMPARE(server.requestsTo(QStringLiteral("/chat")).first().header("Authorization"), QByteArray("Bearer tok"));
        QTRY_VERIFY(!chat.isLoading());
        // For the failing rows the expected count is zero, which may hold before the answer is on
        // screen. That is why the same comparison stands again after the message has settled.
        QTRY_COMPARE(rig.visibleChildren<QAbstractButton>(QStringLiteral("contactRow")).size(), rows);
        QTRY_VERIFY(rig.text(QStringLiteral("contactsMessage")) != CallOverlayContactsSidebar::loadingText);
        // Works in both directions: the message has to show when a text is expected and has to be
        // hidden when contacts are listed.
        QTRY_VERIFY2(rig.shown(QStringLiteral("contactsMessage")) == !message.isEmpty(),
                     qPrintable(rig.text(QStringLiteral("contactsMessage"))));
        if (!message.isEmpty())
            QCOMPARE(rig.text(QStringLiteral("contactsMessage")), message);
        QCOMPARE(rig.visibleChildren<QAbstractButton>(QStringLiteral("contactRow")).size(), rows);
        // The row's name becomes part of the picture's name, with spaces turned into hyphens: "two
        // contacts" gives "sidebar-two-contacts".
        rig.snapshot(QStringLiteral("sidebar-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    }

    void postRecordingView()
    {
        TestHome home;
        Rig rig;
        const QString calls = RecentRecordingList::callsDirectory();
        // Each clip is a folder with a video.mp4 and a thumbnail.jpg in it. These 1200000 bytes
        // are the "1.2MB" looked for in the size labels below.
        writeFile(calls + QStringLiteral("/call_a/video.mp4"), QByteArray(1200000, 'a'));
        writeFile(calls + QStringLiteral("/call_a/thumbnail.jpg"), pngBytes(Qt::green, {90, 160}, "JPEG"));
        writeFile(calls + QStringLiteral("/call_b/video.mp4"), QByteArray(10, 'b'));
        writeFile(calls + QStringLiteral("/call_b/thumbnail.jpg"), QByteArray("not an image"));
        rig.recent.scanRecentRecordings();
        // The scan goes on after the call returns, so the list is read only once isScanning is
        // false.
        QTRY_VERIFY(!rig.recent.isScanning());
        QCOMPARE(rig.recent.recentRecordings().size(), 2);

        rig.recording.startRecording(RecordingMode::audioOnly, nullptr, rig.callPage.hooks());
        rig.recording.stopRecording(nullptr, rig.callPage.hooks());
        rig.finishRecording(QByteArray(2000, 'z'));
        // Scans again so that the recording just made joins the two clips written by hand. This is
        // where "3 clips" comes from.
        rig.recent.scanRecentRecordings();
        QTRY_VERIFY(!rig.recent.isScanning());
        QCOMPARE(rig.main(), QStringLiteral("postRecordingView"));
        QCOMPARE(rig.overlay->postPrivacy(), QStringLiteral("unlisted"));

        // Privacy applies to "Post Floop" and to the rows.
        rig.click(QStringLiteral("postFloopButton"));
        rig.click(QStringLiteral("privacy_public"));
        rig.click(QStringLiteral("postFloopButton"));
        // Each press sends the privacy chosen at that moment: first the default, then the one
        // picked between the two presses.
        QCOMPARE(rig.posted, (QStringList{QStringLiteral("unlisted"), QStringLiteral("public")}));
        {
            // The action row (post, privacy, record again) is centred in the view.
            QWidget *view = rig.child(QStringLiteral("postRecordingView"));
            QWidget *post = rig.child(QStringLiteral("postFloopButton"));
            QWidget *again = rig.child(QStringLiteral("recordAgainButton"));
            QVERIFY(view && post && again);
            const int left = post->mapTo(view, QPoint(0, 0)).x();
            const int right = view->width() - (again->mapTo(view, QPoint(0, 0)).x() + again->width());
            // One pixel of difference is allowed for an odd remainder: a row 281 wide in a view of
            // 400 leaves 119, split into 59 and 60.
            QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("%1 / %2").arg(left).arg(right)));
        }

        QCOMPARE(rig.text(QStringLiteral("recentCountLabel")), QStringLiteral("3 clips"));
        QVERIFY(!rig.shown(QStringLiteral("recentList")));
        rig.click(QStringLiteral("recentCountButton"));
        QVERIFY(rig.shown(QStringLiteral("recentList")));
        const auto rows = rig.visibleChildren<QAbstractButton>(QStringLiteral("recentRow"));
        QCOMPARE(rows.size(), 3);
        // Rows without a usable picture mark their thumbnail with the placeholder property. call_b
        // has a thumbnail file that cannot be read as an image, and it must fall back in the same
        // way as a clip with none.
        int pictures = 0;
        for (QAbstractButton *row : rows) {
            if (!row->findChild<QLabel *>(QStringLiteral("recentThumbnail"))->property("placeholder").toBool())
                ++pictures;
        }
        QCOMPARE(pictures, 1); // only call_a has a readable picture
        const auto sizes = rig.visibleChildren<QLabel>(QStringLiteral("recentSize"));
        QVERIFY(std::any_of(sizes.begin(), sizes.end(), [](QLabel *l) { return l->text() == QStringLiteral("1.2MB"); }));

        // Posting: pill, "Post Floop" disabled, row "Post" still usable.
        rig.recording.setIsPosting(true);
        // The link is set while posting still runs, to show that the posting pill has the place
        // until the post has ended.
        rig.recording.setPostedFloopURL(QStringLiteral("https://watch.example/f/1"));
        QVERIFY(rig.shown(QStringLiteral("postingPill")));
        QVERIFY(!rig.shown(QStringLiteral("viewFloopButton")));
        QVERIFY(!rig.child(QStringLiteral("postFloopButton"))->isEnabled());
        rig.snapshot(QStringLiteral("posting"));
        QAbstractButton *rowPost = rows[0]->findChild<QAbstractButton *>(QStringLiteral("postRecentButton"));
        QVERIFY(rowPost->isEnabled());
        QTest::mouseClick(rowPost, Qt::LeftButton, {}, rowPost->rect().center());
        QCOMPARE(rig.postedRecent.size(), 1);
        // The closure must get the recording of the very row that was pressed, so its id is
        // compared with the one the row carries.
        QCOMPARE(rig.postedRecent[0].first.id, rows[0]->property("recordingId").toString());
        QCOMPARE(rig.postedRecent[0].second, QStringLiteral("public"));

        // The link arrives: "View Floop" opens it.
        UrlCatcher catcher;
        QList<QUrl> &opened = catcher.opened;
        // URL handlers are process-wide, so they are taken off again by the guard below. It is
        // declared after the catcher and therefore runs before the catcher is destroyed.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        const auto unset = qScopeGuard([] {
            QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
            QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        });
        rig.recording.setIsPosting(false);
        QVERIFY(!rig.shown(QStringLiteral("postingPill")));
        QVERIFY(rig.shown(QStringLiteral("viewFloopButton")));
        QVERIFY(rig.child(QStringLiteral("postFloopButton"))->isEnabled());
        rig.snapshot(QStringLiteral("posted"));
        rig.click(QStringLiteral("viewFloopButton"));
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://watch.example/f/1"))});
        // Only web links are opened.
        rig.recording.setPostedFloopURL(QStringLiteral("file:///etc/passwd"));
        rig.click(QStringLiteral("viewFloopButton"));
        // The catcher handles "file" too, so a file address that was let through would be counted
        // here and not opened on the machine.
        QCOMPARE(opened.size(), 1);
        // One element at a time: never a link beside a status.
        RecordingOutcome unread = RecordingOutcome::of(RecordingOutcome::Kind::cantRead);
        unread.filmPath = QStringLiteral("a.mp4");
        rig.recording.setRecordingOutcome(unread);
        // The outcome now says that the film could not be read, but the posted link still has the
        // place, so the status pill stays away.
        QVERIFY(rig.shown(QStringLiteral("viewFloopButton")));
        QVERIFY(!rig.shown(QStringLiteral("statusPill")));
        QVERIFY(!rig.shown(QStringLiteral("postingPill")));
        // Except what the posted film holds: a film posted without its sound
        // says so beside its link, in the warning colour; a whole one adds nothing.
        rig.recording.setRecordingOutcome(RecordingOutcome::of(RecordingOutcome::Kind::postedSilent));
        QVERIFY(rig.shown(QStringLiteral("viewFloopButton")));
        QVERIFY(rig.shown(QStringLiteral("statusPill")));
        {
            const auto *label = rig.overlay->findChild<QLabel *>(QStringLiteral("statusLabel"));
            QCOMPARE(label->text(), CallRecordingController::postedSilentStatus);
            QCOMPARE(label->palette().color(label->foregroundRole()), CallOverlayStyle::orange());
        }
        rig.recording.setRecordingOutcome(RecordingOutcome::of(RecordingOutcome::Kind::posted));
        QVERIFY(rig.shown(QStringLiteral("viewFloopButton")));
        QVERIFY(!rig.shown(QStringLiteral("statusPill")));

        // A post that ends without a link shows the status again.
        rig.recording.setPostedFloopURL(std::nullopt);
        // The outcome set last is still held, and with the link gone its text may show again.
        QVERIFY(rig.shown(QStringLiteral("statusPill")));
        // What did not happen reads in the failure colour, what was kept but
        // not whole in the warning colour, the rest in green.
        const auto *statusLabel = rig.overlay->findChild<QLabel *>(QStringLiteral("statusLabel"));
        const QColor red = CallOverlayStyle::red(), green = CallOverlayStyle::green(),
                     orange = CallOverlayStyle::orange();
        using Kind = RecordingOutcome::Kind;
        // The expected text comes from the same function that words the status, so these rows
        // check that the text reaches the label and which colour goes with it, not the wording. Of
        // the kinds listed, only soundGaps is orange; a film without sound and sound without a
        // film count as failures.
        for (const auto &[outcome, colour] : std::initializer_list<std::pair<RecordingOutcome, QColor>>{
                 {RecordingOutcome::because(Kind::postFailed, QStringLiteral("Server fault (HTTP 500)")), red},
                 {RecordingOutcome::of(Kind::saved, 1200000), green},
                 {CallRecordingController::notSavedOutcome(), red},
                 {RecordingOutcome::of(Kind::posted), green},
                 {RecordingOutcome::of(Kind::noData), red},
                 {unread, red},
                 {RecordingOutcome::of(Kind::soundOnly, 1234567), red},
                 {RecordingOutcome::of(Kind::silentFilm, 1234567), red},
                 {CallRecordingController::filmFailedOutcome(QStringLiteral("No space left on device")), red},
                 {RecordingOutcome::writeFailedAt(true, 12000, QStringLiteral("/x"),
                                                  QStringLiteral("Read-only file system")), red},
                 {RecordingOutcome::pageEnded(Kind::pageCut, RecordingOutcome::PageEnd::crashed, 1234567, 12000), red},
                 {RecordingOutcome::stoppedByWrite(RecordingOutcome::of(Kind::soundBeside, 1234567),
                                                   QStringLiteral("/x"), QString()), red},
                 {RecordingOutcome::of(Kind::soundGaps, 1234567), orange}}) {
            rig.recording.setRecordingOutcome(outcome);
            QCOMPARE(statusLabel->text(), RecordingOutcomeText::callStatus(outcome));
            QCOMPARE(statusLabel->palette().color(statusLabel->foregroundRole()), colour);
        }
        // A default outcome has nothing to say, so the pill goes away altogether and does not stay
        // up empty.
        rig.recording.setRecordingOutcome({});
        QVERIFY(!rig.shown(QStringLiteral("statusPill")));

        // The list stays open when the model's list shrinks below two.
        QDir(calls + QStringLiteral("/call_a")).removeRecursively();
        QDir(calls + QStringLiteral("/call_b")).removeRecursively();
        rig.recent.scanRecentRecordings();
        QTRY_VERIFY(!rig.recent.isScanning());
        QCOMPARE(rig.recent.recentRecordings().size(), 1);
        // The count button goes when a single clip is left, while the list, opened earlier, keeps
        // its own state.
        QVERIFY(!rig.shown(QStringLiteral("recentCountButton")));
        QVERIFY(rig.shown(QStringLiteral("recentList")));
        // Rows are rebuilt after a scan, so the count of visible ones is waited for.
        QTRY_COMPARE(rig.visibleChildren<QAbstractButton>(QStringLiteral("recentRow")).size(), 1);
    }

    void postActionsWithoutClosures()
    {
        // Calling an empty std::function throws, so the overlay has to test each closure before
        // use. The press below would show it if it did not.
        Rig rig(nullptr, false);
        rig.recording.startRecording(RecordingMode::audioOnly, nullptr, rig.callPage.hooks());
        rig.recording.stopRecording(nullptr, rig.callPage.hooks());
        rig.finishRecording(QByteArray(10, 'z'));
        rig.click(QStringLiteral("postFloopButton")); // nothing happens, nothing breaks
        QCOMPARE(rig.main(), QStringLiteral("postRecordingView"));
    }

    // The post view on its own: every action asks with the state it was last
    // handed, the privacy shown at the press included.
    void postViewAloneAsksWithItsState()
    {
        CallOverlayPostRecordingView view;
        view.resize(400, 700);
        // The view gets its whole state in one struct and reports wishes by signals. Its owner
        // decides, changes the struct and hands it back through setState.
        CallOverlayPostRecordingView::State state;
        state.postPrivacy = QStringLiteral("public");
        // Two clips, because the count button pressed below does not show for a single one.
        for (const char *id : {"r1", "r2"}) {
            RecentRecording r;
            r.id = QString::fromLatin1(id);
            r.filename = r.id + QStringLiteral(".mp4");
            r.sizeMB = QStringLiteral("1.0");
            state.recentRecordings << r;
        }
        view.setState(state);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Presses the index-th visible widget of that name, so hidden leftovers of replaced rows
        // are not counted. Index 1 of "postRecentButton" is the second row, "r2".
        const auto press = [&view](const QString &name, int index = 0) {
            const QList<QWidget *> all = view.findChildren<QWidget *>(name);
            QList<QWidget *> shown;
            for (QWidget *w : all)
                if (w->isVisible())
                    shown << w;
            QVERIFY2(index < shown.size(), qPrintable(name));
            QTest::mouseClick(shown[index], Qt::LeftButton, {}, shown[index]->rect().center());
        };
        QSignalSpy posts(&view, &CallOverlayPostRecordingView::postFloopRequested);
        QSignalSpy recents(&view, &CallOverlayPostRecordingView::postRecentRequested);
        QSignalSpy toggles(&view, &CallOverlayPostRecordingView::showRecentListRequested);
        QSignalSpy privacies(&view, &CallOverlayPostRecordingView::privacyChosen);

        press(QStringLiteral("postFloopButton"));
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.at(0).at(0).toString(), QStringLiteral("public"));
        press(QStringLiteral("recentCountButton"));
        QCOMPARE(toggles.size(), 1);
        // The signal carries the state wanted, not the present one: true while the list is closed,
        // and false in the second press, after setState has opened it.
        QCOMPARE(toggles.at(0).at(0).toBool(), true);
        press(QStringLiteral("privacy_unlisted"));
        QCOMPARE(privacies.size(), 1);
        QCOMPARE(privacies.at(0).at(0).toString(), QStringLiteral("unlisted"));

        // The view shows what it is handed, not what it asked for.
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("recentList"))->isVisible());
        state.showRecentList = true;
        // The chosen privacy counts only from here on, once it is handed back; the next post
        // request then carries "unlisted".
        state.postPrivacy = QStringLiteral("unlisted");
        view.setState(state);
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("recentList"))->isVisible());
        press(QStringLiteral("postRecentButton"), 1);
        QCOMPARE(recents.size(), 1);
        QCOMPARE(recents.at(0).at(0).value<RecentRecording>().id, QStringLiteral("r2"));
        QCOMPARE(recents.at(0).at(1).toString(), QStringLiteral("unlisted"));
        press(QStringLiteral("recentCountButton"));
        QCOMPARE(toggles.at(1).at(0).toBool(), false);

        // A post waiting for the film's sound says so where "Posting..." shows.
        state.posting = true;
        state.postNote = CallRecordingController::postWaitsNote;
        view.setState(state);
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("postingPill"))->isVisible());
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("postingLabel"))->text(), CallRecordingController::postWaitsNote);
        // With the note empty the pill goes back to its usual text, so an owner clears the note
        // instead of writing "Posting..." itself.
        state.postNote.clear();
        view.setState(state);
        QCOMPARE(view.findChild<QLabel *>(QStringLiteral("postingLabel"))->text(), QStringLiteral("Posting..."));
    }

    void lastPathComponent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        QTest::newRow("file") << "/home/u/Downloads/floop-grip/calls/c/video.mp4" << "video.mp4";
        // Slashes at the end are ignored, so the last named part is returned. QFileInfo::fileName
        // would give an empty string for this path.
        QTest::newRow("trailing slash") << "/a/b/" << "b";
        QTest::newRow("empty") << "" << "";
        // A path with no named part gives an empty string, the same as an empty path.
        QTest::newRow("only slashes") << "///" << "";
    }
    void lastPathComponent()
    {
        QFETCH(QString, path);
        QFETCH(QString, shown);
        QCOMPARE(CallOverlayPostRecordingView::lastPathComponent(path), shown);
    }
};

// Makes the application object that widgets need and runs the slots. The moc include after it is
// required because the Q_OBJECT classes are defined in this .cpp and not in a header.
QTEST_MAIN(TestCallOverlay)
#include "tst_call_overlay.moc"
