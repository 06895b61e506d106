/*
 * Opens the real call window around a plain widget in place of the web page, and measures where
 * the overlay's buttons and status pills land at several panel sizes. Each test builds a Panel,
 * whose RecordingState is what the overlay's model functions read; to change what is shown, a test
 * alters that state, calls refresh() and lets settle() run before it measures. Page factory, URL
 * catcher, fake chat server and contacts are set up once in initTestCase and shared, so they have
 * to stand before the first Panel. Faults are mostly gathered as sentences and reported together,
 * so one run names them all.
 */
#include "CallManager.h"
#include "CallOverlayFittedText.h"
#include "CallRecordingController.h"
#include "CallRecordingPoster.h"
#include "CallWindow.h"
#include "CallWindowOverlay.h"
#include "ChatManager.h"
#include "DraggablePanel.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FloopUploader.h"
#include "LayoutCheck.h"
#include "RecordingOutcomeText.h"
#include "TestHome.h"
#include "WebViewModule.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <memory>

namespace {

// Every status text the call panel can show where a recording's status goes.
// A new status joins this list, and every check below takes it.
QStringList panelStatuses()
{
    using C = CallRecordingController;
    const qint64 size = 123456789; // the widest size text, "123.5MB"
    // Entries made by calling the controller, poster and uploader follow a rewording there by
    // themselves; the literal ones do not and have to be changed here by hand.
    return {
        C::savedStatus(size),
        C::soundGapsStatus(size),
        C::notSavedStatus(),
        C::noFramesStatus,
        C::pageGoneStatus,
        C::soundOnlyStatus(size),
        C::silentFilmStatus(size),
        C::soundOnItsWayStatus(size),
        C::soundBesideStatus(size),
        C::soundUnreadableStatus(size),
        C::soundLostStatus(size),
        C::soundLostStatus(size, C::PageEnd::crashed),
        C::soundCutStatus(size, C::PageEnd::reloaded),
        C::soundCutStatus(size, C::PageEnd::crashed),
        C::soundNotSavedStatus(size, QStringLiteral("No space left on device")),
        C::pageGoneStatusFor(C::PageEnd::crashed),
        C::recordingCutStatus(C::PageEnd::reloaded),
        C::recordingCutStatus(C::PageEnd::crashed),
        C::soundLostStatus(size, C::PageEnd::unanswered),
        C::soundCutStatus(size, C::PageEnd::unanswered),
        C::pageGoneStatusFor(C::PageEnd::unanswered),
        C::recordingCutStatus(C::PageEnd::unanswered),
        C::postedSilentStatus,
        QStringLiteral("Mux failed: video.mp4 is not a regular file"),
        QStringLiteral("Recording failed: no data"),
        QStringLiteral("Mux failed"),
        QStringLiteral("Posted!"),
        QStringLiteral("Can't read call_2026-12-16_05-30-00-12 \u2014 not posted"),
        CallRecordingPoster::failedStatus(std::nullopt),
        CallRecordingPoster::failedStatus(FloopUploader::createRefusedStatus(401)),
        CallRecordingPoster::failedStatus(FloopUploader::createRefusedStatus(403)),
        CallRecordingPoster::failedStatus(FloopUploader::createRefusedStatus(500)),
        CallRecordingPoster::failedStatus(FloopUploader::createRefusedStatus(422)),
        CallRecordingPoster::failedStatus(QStringLiteral("Part 12: Can't read video file")),
        C::soundNotSavedStatus(size, QStringLiteral("Read-only file system")),
        // Longer than any of today's, for the texts still to come (a write
        // error named, the page's end and the sound's both given).
        QStringLiteral("Film saved silent, 123.5MB \u2014 the call page stopped answering while it handed over "
                       "the sound; what came is kept beside it as audio.wav"),
        QStringLiteral("Recording stopped: the sound could not be written (Read-only file system); the film and "
                       "sound until 123:45 are kept, the call page crashed at 123:47"),
    };
}

// The longest statuses a recording's outcome words, the longest first.
QStringList longestOutcomeStatuses(int count)
{
    // Different outcome shapes can be worded alike, so a text is taken once; otherwise repeats
    // could fill the places of other long texts.
    QStringList all;
    for (const RecordingOutcome &o : RecordingOutcomeText::everyShape()) {
        const QString text = RecordingOutcomeText::callStatus(o);
        if (!all.contains(text))
            all << text;
    }
    // Length is counted in characters, not pixels, so the order only approximates which text is
    // widest. The stable sort keeps texts of equal length in everyShape()'s order, so the same
    // ones are picked on every run.
    std::stable_sort(all.begin(), all.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return all.mid(0, count);
}

// Where the call page shows its own text ("Waiting for the other side..." and
// the call ID): from 64 px below its top (the page's #header) across its
// width, two lines of the page's 13 px status and one of its call ID.
constexpr int pageTextTop = 64;
// 34 + 4 + 14 = 52 px, so the page's text takes rows 64 to 115 below the call area's top.
constexpr int pageTextHeight = 2 * 17 + 4 + 14;

// What the posting pill says instead of "Posting..." while a post waits.
QStringList postingNotes()
{
    // "Posting..." is what the pill shows when the post note is empty: the tests that take this
    // list turn it back into an empty note before they hand it to the overlay.
    return {QStringLiteral("Posting..."), CallRecordingController::postWaitsNote,
            CallRecordingController::postSilentNote};
}

// The call page: a plain widget stands in for the web view, and stops
// (its renderer gone) when told to, as the web view does.
class PlainPage : public QLabel {
    Q_OBJECT
public:
    // The window receives this page as a bare QWidget and cannot know its class, so it reaches
    // pageStopped and reloadPage by name through Qt's meta-object. Renaming either one cuts the
    // link without a compile error.
    explicit PlainPage(QWidget *parent)
        : QLabel(QStringLiteral("The call page"), parent)
    {
        setObjectName(QStringLiteral("plainPage"));
        setAlignment(Qt::AlignCenter);
    }
    // Counts the reloads asked for, so a test can tell that Reload asked exactly once and that
    // Close asked for none.
    int reloads = 0;
    // Only announces the stop: the widget stays alive, and the CallManager hears nothing from it.
    // A test has to tell the manager itself through pageGone.
    void stop() { emit pageStopped(); }
public slots:
    void reloadPage() { ++reloads; }
signals:
    void pageStopped();
};

// Makes the pages the call window asks for without a web engine. The test object owns it and lends
// it out through WebViewModule::provide, so it has to be withdrawn before the test object goes.
class PlainPages : public WebViewModule {
public:
    QWidget *createCallWebView(const QString &, CallManager *, QWidget *parent) override
    {
        // The parent owns the page, so it is deleted with the panel's widgets; tests that keep a
        // pointer to it past a close need a QPointer.
        return new PlainPage(parent);
    }
    QWidget *createSfuRoomWebView(const QString &, SfuRoomMode, const QString &, const QString &, const QString &,
                                  SfuRoomManager *, QWidget *parent) override
    {
        // No test here opens a room, so a bare widget without signals is enough.
        return new QWidget(parent);
    }
    // Empty, so that a request to warm up the engine starts nothing.
    void startEngine() override {}
};

// What the overlay reads of the recording side, held still while its controls are clicked.
struct RecordingState {
    // The defaults describe a call in which nothing has been recorded yet; the "before" rows use
    // them unchanged.
    bool recording = false;
    RecordingMode mode = RecordingMode::fullAV;
    // Set only by the test: the overlay's own setter for it is replaced by one that does nothing,
    // so a click on a mode leaves the picker up.
    bool picker = false;
    QString status;
    // Only what picks the view counts here: the status is given as text.
    RecordingOutcome::Kind kind = RecordingOutcome::Kind::none;
    // Decides with `posting` where a text is looked for: with data it is in statusLabel, without
    // data in failedStatusLabel, and while posting in postingLabel.
    bool data = false;
    bool posting = false;
    // Empty while a post simply runs, which the pill words as "Posting...".
    QString postNote;
    // No value means nothing has been posted; the same holds for `saved` and a film on disk.
    std::optional<QString> posted;
    std::optional<QString> saved;
    // Not read through the model like the fields above: it is pushed into the overlay with
    // setShowRecentList, so changing it later has no effect until that is called again.
    bool recentOpen = false;
};

// Three made-up recordings for the recent list. The last stamp ends in "-2", so one row has a name
// two characters longer than the others.
QList<RecentRecording> recentRecordings()
{
    QList<RecentRecording> out;
    for (const char *stamp : {"2026-12-16_05-30-00", "2026-12-15_21-04-11", "2026-12-14_09-12-45-2"}) {
        RecentRecording r;
        r.filename = QStringLiteral("call_") + QLatin1String(stamp);
        r.path = QStringLiteral("/nowhere/") + r.filename + QStringLiteral("/video.mp4");
        // The path serves as the id too, which keeps the three ids distinct.
        r.id = r.path;
        r.sizeMB = QStringLiteral("123.4");
        out << r;
    }
    return out;
}

// The call panel as the program opens it, its page a plain widget, the
// overlay reading `state`.
struct Panel {
    // Declared before the window, so it is destroyed after it: the window is opened with a pointer
    // to this manager.
    CallManager manager{CallManager::Timing{1000, 60000, 60000}};
    CallWindow window;
    // The model's functions hold a pointer to this member, not a copy. That is why a test can
    // write to p.state and call refresh(), and why a Panel must stay where it was built.
    RecordingState state;
    // Both pointers are borrowed from the window, and stay null when the constructor gives up
    // early.
    DraggablePanel *panel = nullptr;
    CallWindowOverlay *overlay = nullptr;

    // Opens the window, waits for it to show, then swaps the overlay's model for one that reads
    // `state`. The checks in here end only the constructor when they fail, so the caller has to
    // look at QTest::currentTestFailed() before it touches panel or overlay.
    Panel(ChatManager *chat, const RecordingState &recording, bool column)
        : state(recording)
    {
        window.chatManager = chat;
        // Empty callbacks, so clicking the post and invite buttons sends nothing out.
        window.postCallback = [](const QString &) {};
        window.postRecentCallback = [](const RecentRecording &, const QString &) {};
        window.inviteContactCallback = [](const FloopContact &) {};
        window.open(&manager, nullptr, nullptr, std::nullopt);
        panel = window.panel();
        QVERIFY(panel);
        QTRY_VERIFY(panel->isVisible());
        overlay = panel->findChild<CallWindowOverlay *>();
        QVERIFY(overlay);
        auto &m = overlay->model;
        // A plain pointer for the lambdas to capture. It stays valid as long as this Panel does,
        // and the window is closed before the state goes.
        RecordingState *s = &state;
        m.isRecording = [s] { return s->recording; };
        m.recordingMode = [s] { return s->mode; };
        m.showRecordingPicker = [s] { return s->picker; };
        // The functions that would change something do nothing, here and for starting and
        // stopping. A click is thus counted without moving the overlay to another view, and the
        // controls that follow are still tested in the row's own state.
        m.setShowRecordingPicker = [](bool) {};
        m.recordingStatus = [s] { return s->status; };
        m.recordingOutcome = [s] { return RecordingOutcome::of(s->kind); };
        m.hasRecordingData = [s] { return s->data; };
        // Fixed, so the timer's width does not change between measuring a control and clicking it.
        m.formattedRecordingDuration = [] { return QStringLiteral("107:05"); };
        m.isPosting = [s] { return s->posting; };
        m.postNote = [s] { return s->postNote; };
        m.postedFloopURL = [s] { return s->posted; };
        m.savedRecordingPath = [s] { return s->saved; };
        m.recentRecordings = [] { return recentRecordings(); };
        m.startRecording = [](RecordingMode) {};
        m.stopRecording = [] {};
        // A long name, 24 characters, so that text showing the host has to cope with little room.
        manager.hostUsername = QStringLiteral("maximiliane_von_habsburg");
        overlay->setShowRecentList(state.recentOpen);
        overlay->setShowContactsSidebar(column);
        // The functions above were swapped after the window had opened, so the overlay must read
        // them again before what it shows matches `state`.
        overlay->refresh();
        settle();
    }
    // Runs before the members are destroyed, so the window closes while the manager and the state
    // it reads are still there. It also runs when a test returns early.
    ~Panel() { window.close(); }

    // Layouts and the overlay's hit mask follow a change over a few posted events.
    static void settle()
    {
        // One round is not enough: handling a layout request can post the next one, for instance
        // from an inner widget to its parent, or from the layout to the mask.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // Gives short timers a chance to fire as well. The column's opening and closing can take
        // longer than this, so tests wait for its final width with QTRY_COMPARE.
        QTest::qWait(20);
    }

    // Puts widgets with different parents into the panel's coordinates, without which their
    // rectangles could not be compared.
    QRect inPanel(const QWidget *w) const { return QRect(w->mapTo(panel, QPoint(0, 0)), w->size()); }

    // The controls the user can reach now: shown buttons holding no other
    // button, except those under the mode picker's backdrop.
    QList<QAbstractButton *> controls() const
    {
        // The picker may not exist or may be hidden; in both cases the call area's buttons count
        // as reachable.
        QWidget *picker = overlay->findChild<QWidget *>(QStringLiteral("modePicker"));
        const bool pickerUp = picker && picker->isVisibleTo(overlay);
        QList<QAbstractButton *> out;
        for (QAbstractButton *b : overlay->findChildren<QAbstractButton *>()) {
            // Asks whether the button shows within the panel, so one inside a hidden view or list
            // is left out although it was never hidden itself.
            if (!b->isVisibleTo(panel))
                continue;
            // A row that is a button and has a smaller button inside would be reported as
            // overlapping it. Only the inner one is listed, and the row is skipped while that
            // inner button shows.
            bool holdsButton = false;
            for (QAbstractButton *inner : b->findChildren<QAbstractButton *>())
                holdsButton = holdsButton || inner->isVisibleTo(panel);
            if (holdsButton)
                continue;
            // The backdrop covers the call area alone, so with the picker up the invite column's
            // buttons remain in the list and must still answer.
            if (pickerUp && !picker->isAncestorOf(b) && overlay->findChild<QWidget *>(QStringLiteral("callArea"))->isAncestorOf(b))
                continue;
            out << b;
        }
        // The order is that of findChildren. The click test relies on it to find the same control
        // again by its index after rows were rebuilt.
        return out;
    }

    // Faults of a control's place: cut by an enclosing widget or the panel's edge.
    QStringList cutOff(const QWidget *control) const
    {
        QStringList out;
        // Climbs from the parent up to and including the panel, since a widget can fit its parent
        // and still be cut further out. A 20 px wide button at x 290 in a 300 px wide parent
        // covers 290 to 309, past the last column 299, and is reported.
        for (const QWidget *p = control->parentWidget(); p; p = p->parentWidget()) {
            const QRect inside(control->mapTo(p, QPoint(0, 0)), control->size());
            if (!p->rect().contains(inside))
                out << QStringLiteral("%1 is cut by %2 (%3,%4 %5x%6 in %7x%8)")
                           .arg(LayoutCheck::describe(control), LayoutCheck::describe(p))
                           .arg(inside.x()).arg(inside.y()).arg(inside.width()).arg(inside.height())
                           .arg(p->width()).arg(p->height());
            if (p == panel)
                break;
        }
        return out;
    }
};

QString sizeName(const QSize &s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// Lines `text` takes when wrapped at word boundaries into `width` pixels.
int linesAt(const QString &text, const QFont &font, int width)
{
    // Measures without asking the label, so the label's own idea of its height can be held against
    // it. The font has to be the one the label draws with.
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks only between words: a single word wider than `width` still counts as one line and
    // runs over.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Setting the width is what decides how much text this line takes; the next createLine()
        // goes on from there and is invalid once the text is used up.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

// Stands in for the desktop's own handler, so links and files a clicked button opens end up in a
// list and no browser or file manager starts.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // initTestCase registers this slot by the string "open", so it has to keep that name and take
    // one QUrl.
    void open(const QUrl &url) { opened << url; }
};
} // namespace

// Lets a RecordingState travel through a test data column and QFETCH. The macro specialises a Qt
// template and so has to stand outside the unnamed namespace, after the complete struct.
Q_DECLARE_METATYPE(RecordingState)

class TestPanelLayout : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests. The order matters: handlers and pages have to be in place before
    // a window opens, and the fake server's address has to be known to Endpoints before contacts
    // are fetched.
    void initTestCase()
    {
        // The saved-file button must not reach a real file manager.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Qt keeps only a pointer to the catcher, so cleanupTestCase has to unset both schemes.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_catcher, "open");
        WebViewModule::provide(&m_pages);
        m_home = std::make_unique<TestHome>();
        m_server = std::make_unique<FakeHttpServer>();
        // One direct chat with a long full name and one group, so the invite column has a row for
        // each kind.
        QJsonArray chats;
        chats.append(QJsonObject{{"room_id", "c1"}, {"type", "direct"},
                                 {"recipient", QJsonObject{{"id", "u1"}, {"username", "maximiliane_von_habsburg"},
                                                           {"full_name", "Maximiliane von Habsburg-Lothringen"}}}});
        chats.append(QJsonObject{{"room_id", "g1"}, {"type", "group"}, {"name", "Weekend hiking club"}});
        m_server->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, QJsonObject{{"chats", chats}}));
        // The address exists only once the server has started; the reload then makes Endpoints
        // take it from the environment.
        qputenv("FG_PLATFORM_API_URL", m_server->baseUrl().toUtf8());
        Endpoints::reload();
        m_chat = std::make_unique<ChatManager>();
        // The spy is set before the fetch, so the signal cannot slip by between asking and
        // waiting.
        QSignalSpy contacts(m_chat.get(), &ChatManager::contactsChanged);
        m_chat->fetchContacts(QStringLiteral("token"));
        QVERIFY(contacts.wait(5000));
        // Both chats must have arrived, or the column would be measured with too few rows.
        QCOMPARE(m_chat->contacts().size(), 2);
    }

    void cleanupTestCase()
    {
        // The module and Qt's URL handling hold plain pointers to members of this object; they are
        // cleared here while those members still exist.
        WebViewModule::provide(nullptr);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    // Before, during and after a recording, posting, posted and failed, with
    // the invite column open and closed, at the panel's smallest, first and
    // largest size: every control is drawn whole, apart from every other, and
    // a click at its centre reaches it and no other.
    void controlsWholeApartAndAnswering_data()
    {
        // Twelve states, each with the column closed and open and at three sizes, make 12 x 2 x 3
        // = 72 rows. The size travels as a word, because the smallest size is known only once the
        // panel exists and depends on the column.
        QTest::addColumn<RecordingState>("state");
        QTest::addColumn<bool>("column");
        QTest::addColumn<QString>("size");
        using C = CallRecordingController;
        const QString saved = C::savedStatus(123456789);
        const QString file = QStringLiteral("/home/u/Downloads/floop-grip/calls/call_2026-12-16_05-30-00/video.mp4");
        QList<QPair<const char *, RecordingState>> states;
        const auto add = [&states](const char *name, const RecordingState &s) { states.append(qMakePair(name, s)); };
        add("before", RecordingState{});
        {
            RecordingState s;
            s.recording = true;
            add("recording full AV", s);
            s.mode = RecordingMode::audioOnly;
            add("recording audio", s);
        }
        {
            RecordingState s;
            s.status = QStringLiteral("Processing...");
            s.kind = RecordingOutcome::Kind::processing;
            add("processing", s);
        }
        // The base for the states that follow a finished recording. Each block below copies it, so
        // what one block sets does not leak into the next.
        RecordingState after;
        after.data = true;
        after.status = saved;
        after.saved = file;
        add("saved", after);
        {
            RecordingState s = after;
            s.recentOpen = true;
            add("saved, recent list open", s);
            // Added to the same copy, so the picker is tested over an open recent list, where the
            // most buttons lie beneath its backdrop.
            s.picker = true;
            add("mode picker", s);
        }
        {
            RecordingState s = after;
            s.posting = true;
            s.postNote = C::postSilentNote;
            s.recentOpen = true;
            add("posting", s);
        }
        {
            RecordingState s = after;
            s.posted = QStringLiteral("https://watch.example/f/1");
            s.status = QStringLiteral("Posted!");
            add("posted", s);
            s.status = C::postedSilentStatus;
            add("posted without its sound", s);
        }
        {
            RecordingState s = after;
            s.status = CallRecordingPoster::failedStatus(FloopUploader::createRefusedStatus(401));
            add("post failed", s);
        }
        {
            // Starts from a fresh state, not from `after`: no data and no saved file, so the
            // status shows in the normal view.
            RecordingState s;
            s.status = C::soundLostStatus(700000);
            add("recording failed", s);
        }
        for (const auto &[name, state] : states)
            for (const bool column : {false, true})
                for (const char *size : {"smallest", "first", "largest"})
                    QTest::addRow("%s, column %s, %s", name, column ? "open" : "closed", size)
                        << state << column << QString::fromLatin1(size);
    }
    void controlsWholeApartAndAnswering()
    {
        QFETCH(RecordingState, state);
        QFETCH(bool, column);
        QFETCH(QString, size);
        Panel p(m_chat.get(), state, column);
        // A failed check in Panel's constructor only ends the constructor; without this return the
        // test would go on with null pointers.
        if (QTest::currentTestFailed())
            return;
        // Asked anew on each call, because the panel's minimum size is larger while the invite
        // column is open.
        const auto sizeNow = [&] {
            if (size == QLatin1String("smallest"))
                return p.panel->minimumSize();
            if (size == QLatin1String("largest"))
                return p.panel->maximumSize();
            return QSize(CallWindow::panelWidth, CallWindow::panelHeight);
        };
        // Puts the panel back into the row's state, both at the start and after each click, since
        // a click may have closed the list or the column. It settles before resizing so that the
        // column's minimum width already counts when sizeNow() reads it.
        const auto place = [&] {
            p.overlay->setShowRecentList(state.recentOpen);
            p.overlay->setShowContactsSidebar(column);
            // A click on a privacy choice changes it, so it is set back along with the rest.
            p.overlay->setPostPrivacy(QStringLiteral("unlisted"));
            Panel::settle();
            p.panel->resize(sizeNow());
            Panel::settle();
        };
        place();
        // The column reaches its width in steps; measuring halfway would report places that nobody
        // sees for longer than a moment.
        if (column)
            QTRY_COMPARE(p.overlay->sidebarColumnWidth(), CallWindowOverlay::sidebarWidth);
        // The rows are buttons as well and have to be there before the controls are listed, or the
        // count would differ later on.
        if (column)
            QTRY_VERIFY(!p.overlay->findChildren<QAbstractButton *>(QStringLiteral("contactRow")).isEmpty());
        Panel::settle();
        const QString where = sizeName(p.panel->size());

        QStringList problems = LayoutCheck::problems(p.panel);
        const QList<QAbstractButton *> controls = p.controls();
        for (QAbstractButton *c : controls)
            problems << p.cutOff(c);
        // Starting j after i compares each pair once. Neighbours that merely touch pass: one
        // ending at column 99 and one starting at column 100 share no pixel.
        for (qsizetype i = 0; i < controls.size(); ++i)
            for (qsizetype j = i + 1; j < controls.size(); ++j)
                if (p.inPanel(controls[i]).intersects(p.inPanel(controls[j])))
                    problems << QStringLiteral("%1 overlaps %2")
                                    .arg(LayoutCheck::describe(controls[i]), LayoutCheck::describe(controls[j]));
        // The picture is saved before the check below, which leaves the function when it fails.
        if (!problems.isEmpty())
            LayoutCheck::savePicture(p.panel, QStringLiteral("panel_") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY2(problems.isEmpty(), qPrintable(where + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
        // The mode picker's card stands in the middle of the call area, however wide.
        if (QWidget *card = p.overlay->findChild<QWidget *>(QStringLiteral("modePickerCard")); card->isVisibleTo(p.panel)) {
            // One pixel is allowed for rounding: a 261 px card in a 300 px area leaves 39 px, and
            // with 20 of them on the left its centre is 150 against the area's 149.
            const QWidget *area = p.overlay->findChild<QWidget *>(QStringLiteral("callArea"));
            QVERIFY2(qAbs(p.inPanel(card).center().x() - p.inPanel(area).center().x()) <= 1,
                     qPrintable(QStringLiteral("card at %1 in a call area at %2 wide %3")
                                    .arg(p.inPanel(card).x()).arg(p.inPanel(area).x()).arg(area->width())));
        }

        // A click at each control's centre, delivered to what lies there.
        for (qsizetype i = 0; i < controls.size(); ++i) {
            // A click may have rebuilt rows: find the control again by its place in the list.
            const QList<QAbstractButton *> now = p.controls();
            // If the count has changed, the index would point at a different control than the one
            // meant, so the test stops here.
            QCOMPARE(now.size(), controls.size());
            QAbstractButton *control = now[i];
            // Taken before the click, because the click may delete the control and the message
            // further down still needs its name.
            const QString name = LayoutCheck::describe(control);
            const QPoint centre = control->mapTo(p.panel, control->rect().center());
            QWidget *hit = p.panel->childAt(centre);
            // The topmost widget may be a child of the button, such as its label, and that counts
            // as reaching it. With nothing at that point `hit` is null, isAncestorOf is false, and
            // the check fails.
            QVERIFY2(hit == control || control->isAncestorOf(hit),
                     qPrintable(QStringLiteral("%1 at %2: the click lands on %3")
                                    .arg(name, where, hit ? LayoutCheck::describe(hit) : QStringLiteral("nothing"))));
            // A disabled control still has to lie uncovered, which was checked above, but it emits
            // no click to count.
            if (!control->isEnabled())
                continue;
            QSignalSpy clicked(control, &QAbstractButton::clicked);
            QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(p.panel, centre));
            QVERIFY2(clicked.size() == 1, qPrintable(name + QStringLiteral(" did not answer at ") + where));
            // Undoes what the click changed before the next control is looked up.
            place();
        }
    }

    // The page's renderer ended: with the invite column open or closed, at the
    // panel's smallest, first and largest size, over the call area's views, the
    // layer in the page's place shows its texts and both its buttons whole,
    // nothing covers them, and a click on each does what it says.
    void stoppedPageLayerWholeAndAnswering_data()
    {
        // Four states, two column settings and three sizes: 24 rows.
        QTest::addColumn<RecordingState>("state");
        QTest::addColumn<bool>("column");
        QTest::addColumn<QString>("size");
        QList<QPair<const char *, RecordingState>> states;
        states.append(qMakePair("before", RecordingState{}));
        {
            RecordingState s;
            s.status = CallRecordingController::recordingCutStatus(CallRecordingController::PageEnd::crashed);
            states.append(qMakePair("recording cut", s));
        }
        {
            RecordingState s;
            s.data = true;
            s.status = CallRecordingController::savedStatus(123456789);
            s.saved = QStringLiteral("/home/u/Downloads/floop-grip/calls/call_2026-12-16_05-30-00/video.mp4");
            states.append(qMakePair("saved", s));
            s.recentOpen = true;
            states.append(qMakePair("saved, recent list open", s));
        }
        for (const auto &[name, state] : states)
            for (const bool column : {false, true})
                for (const char *size : {"smallest", "first", "largest"})
                    QTest::addRow("%s, column %s, %s", name, column ? "open" : "closed", size)
                        << state << column << QString::fromLatin1(size);
    }
    void stoppedPageLayerWholeAndAnswering()
    {
        QFETCH(RecordingState, state);
        QFETCH(bool, column);
        QFETCH(QString, size);
        Panel p(m_chat.get(), state, column);
        if (QTest::currentTestFailed())
            return;
        // Guards against the page being deleted with the panel when Close is clicked at the end.
        QPointer<PlainPage> page;
        // The assignment is repeated until the page has been made, so the pointer is set once this
        // line passes.
        QTRY_VERIFY((page = p.panel->findChild<PlainPage *>()));
        if (column)
            QTRY_COMPARE(p.overlay->sidebarColumnWidth(), CallWindowOverlay::sidebarWidth);
        QWidget *layer = p.panel->findChild<QWidget *>(QStringLiteral("callPageStopped"));
        QVERIFY(layer);
        // Resizes only; unlike the place() of the test above it does not reopen the list or the
        // column.
        const auto place = [&] {
            p.panel->resize(size == QLatin1String("smallest")  ? p.panel->minimumSize()
                            : size == QLatin1String("largest") ? p.panel->maximumSize()
                                                               : QSize(CallWindow::panelWidth, CallWindow::panelHeight));
            Panel::settle();
        };
        // The call model hears of it as the web view tells it (no recording
        // then), and the layer from the view itself.
        const quint64 pageId = 7;
        // The manager is told of the page under an id, and pageGone has to name the same one.
        p.manager.pageOpened(pageId);
        // Used twice, for the first stop and for the one after the reload. The panel is resized
        // after the layer shows, so the layer itself has to follow the new size. A wait that fails
        // here ends only this lambda.
        const auto stop = [&] {
            p.manager.pageGone(pageId, CallRecordingController::PageEnd::crashed);
            page->stop();
            QTRY_VERIFY(layer->isVisible());
            place();
        };
        stop();
        const QString where = sizeName(p.panel->size());

        // Each part lies where it is drawn, whole, with nothing over it: a
        // press at its corners and its centre reaches it.
        QStringList problems = LayoutCheck::problems(layer);
        // Keeps the order of the names below: index 2 is Reload and index 3 is Close in the clicks
        // further down.
        QList<QWidget *> parts;
        for (const char *name : {"pageStoppedTitle", "pageStoppedDetail", "pageReloadButton", "pageCloseButton"}) {
            auto *part = layer->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(part && part->isVisibleTo(p.panel), name);
            parts << part;
            problems << p.cutOff(part);
            // Moves the probes just inside the edge: a 100 x 30 part, whose pixels run to 99 and
            // 29, is probed from 1,1 to 97,27.
            const QRect r = part->rect().adjusted(1, 1, -2, -2);
            for (const QPoint &at : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight(), r.center()}) {
                const QPoint inPanel = part->mapTo(p.panel, at);
                QWidget *hit = p.panel->childAt(inPanel);
                // A child of the part counts as the part; another widget, or nothing at all, means
                // it is covered or cut there.
                if (hit != part && !part->isAncestorOf(hit))
                    problems << QStringLiteral("%1 at %2,%3 lies under %4")
                                    .arg(LayoutCheck::describe(part)).arg(inPanel.x()).arg(inPanel.y())
                                    .arg(hit ? LayoutCheck::describe(hit) : QStringLiteral("nothing"));
            }
        }
        if (!problems.isEmpty())
            LayoutCheck::savePicture(p.panel, QStringLiteral("stopped_") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY2(problems.isEmpty(), qPrintable(where + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));

        // Reload loads the page again and steps aside for it.
        const auto clickAt = [&](QWidget *part) {
            // Sends the click to whatever lies topmost at the part's centre, as a real press
            // would, so a covering widget would swallow it and the checks after it would fail.
            const QPoint centre = part->mapTo(p.panel, part->rect().center());
            QWidget *hit = p.panel->childAt(centre);
            QVERIFY(hit);
            QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(p.panel, centre));
        };
        clickAt(parts[2]);
        QCOMPARE(page->reloads, 1);
        QVERIFY(!layer->isVisible());
        // Reports the page as open again under its id, so that the second stop ends a page the
        // manager knows as running.
        p.manager.pageOpened(pageId);
        // It stops again; Close closes the panel.
        stop();
        // Closing may delete the panel or only hide it. The guarded pointer lets the check accept
        // both.
        QPointer<DraggablePanel> panel(p.panel);
        clickAt(parts[3]);
        QTRY_VERIFY(!panel || !panel->isVisible());
        // If the page outlived the panel, its count must still be 1: Close must not have reloaded
        // it.
        if (page)
            QCOMPARE(page->reloads, 1);
    }

    // A panel too narrow for the invite column beside the call area's controls
    // widens for it, and gives the width back when it closes; a width the
    // user chose meanwhile stays.
    void aNarrowPanelWidensForTheColumn()
    {
        RecordingState state;
        Panel p(m_chat.get(), state, false);
        if (QTest::currentTestFailed())
            return;
        // Starts at the smallest size, where the column cannot fit beside the controls without
        // widening the panel.
        p.panel->resize(p.panel->minimumSize());
        Panel::settle();
        const int narrow = p.panel->width();
        QCOMPARE(narrow, CallWindow::minimumPanelWidth);
        QWidget *area = p.overlay->findChild<QWidget *>(QStringLiteral("callArea"));
        // Clicks the named widget directly, without asking what covers it; that is the concern of
        // the tests above.
        const auto click = [&](const char *name) {
            auto *w = p.overlay->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(w && w->isVisible(), name);
            QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        };

        click("openContactsButton");
        QTRY_COMPARE(p.overlay->sidebarColumnWidth(), CallWindowOverlay::sidebarWidth);
        QTRY_COMPARE(p.panel->width(), CallWindowOverlay::minimumCallAreaWidth + CallWindowOverlay::sidebarWidth);
        // While the column is open the wider size is also the minimum, so the panel cannot be
        // dragged back to a width that squeezes the call area.
        QCOMPARE(p.panel->minimumWidth(), p.panel->width());
        QTRY_COMPARE(area->width(), CallWindowOverlay::minimumCallAreaWidth);
        // The column narrows step by step: never a flash of another width first.
        QSignalSpy widths(p.overlay, &CallWindowOverlay::sidebarColumnWidthChanged);
        click("closeSidebarButton");
        QTRY_COMPARE(p.overlay->sidebarColumnWidth(), 0);
        // Each width is held against the one before it. A run of 180, 90, 0 passes, while 0, 180,
        // 0 fails at its second value. Starting at 1 leaves nothing to compare when fewer than two
        // widths came.
        for (qsizetype i = 1; i < widths.size(); ++i)
            QVERIFY2(widths[i][0].toInt() <= widths[i - 1][0].toInt(),
                     qPrintable(QStringLiteral("%1 after %2").arg(widths[i][0].toInt()).arg(widths[i - 1][0].toInt())));
        QTRY_COMPARE(p.panel->width(), narrow);
        QCOMPARE(p.panel->minimumWidth(), CallWindow::minimumPanelWidth);

        // Resized by the user while the column was open: that width stays.
        click("openContactsButton");
        QTRY_COMPARE(p.panel->width(), CallWindowOverlay::minimumCallAreaWidth + CallWindowOverlay::sidebarWidth);
        // A resize made while the column is open stands for the user's own choice, so closing must
        // not take the panel back to its earlier width.
        p.panel->resize(520, p.panel->height());
        Panel::settle();
        click("closeSidebarButton");
        QTRY_COMPARE(p.overlay->sidebarColumnWidth(), 0);
        // A late narrowing could still follow after the column has reached 0, so pending events
        // are let through before the width is checked.
        Panel::settle();
        QCOMPARE(p.panel->width(), 520);
        QTRY_COMPARE(area->width(), 520);
    }

    // Every status text reads whole in at most three lines in a pill as wide
    // as the panel at its first size gives it, and covers none of the panel's
    // controls: where a recording's status shows after it (post view) and
    // when it left nothing (normal view), and what the posting pill says.
    // Beside the invite column the pill takes the lines it needs.
    void statusesReadInThreeLines_data()
    {
        // Every status is tried in two views and every posting note in one, with the column closed
        // and open: 37 statuses and 3 notes give 2 x (37 x 2 + 3) = 154 rows.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("view");
        QTest::addColumn<bool>("column");
        for (const bool column : {false, true}) {
            const char *beside = column ? ", column open" : "";
            for (const QString &status : panelStatuses()) {
                QTest::addRow("post view%s: %s", beside, qPrintable(status)) << status << QStringLiteral("post") << column;
                QTest::addRow("normal view%s: %s", beside, qPrintable(status))
                    << status << QStringLiteral("normal") << column;
            }
            for (const QString &note : postingNotes())
                QTest::addRow("posting%s: %s", beside, qPrintable(note)) << note << QStringLiteral("posting") << column;
        }
    }
    void statusesReadInThreeLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, view);
        QFETCH(bool, column);
        // The fields set here make the overlay choose the view named by the row; the text goes
        // into the status for the first two and into the post note for the third.
        RecordingState state;
        if (view == QLatin1String("post")) {
            state.data = true;
            state.status = text;
            state.saved = QStringLiteral("/home/u/Downloads/floop-grip/calls/call_2026-12-16_05-30-00/video.mp4");
            state.recentOpen = true;
        } else if (view == QLatin1String("normal")) {
            state.status = text;
        } else {
            state.data = true;
            state.posting = true;
            // The plain "Posting..." is the overlay's own wording for an empty note, so an empty
            // one is passed and the full text expected.
            state.postNote = text == QLatin1String("Posting...") ? QString() : text;
            state.recentOpen = true;
        }
        Panel p(m_chat.get(), state, column);
        if (QTest::currentTestFailed())
            return;
        p.panel->resize(CallWindow::panelWidth, CallWindow::panelHeight);
        Panel::settle();
        QCOMPARE(p.panel->size(), QSize(CallWindow::panelWidth, CallWindow::panelHeight));
        const QString labelName = view == QLatin1String("post")     ? QStringLiteral("statusLabel")
                                  : view == QLatin1String("normal") ? QStringLiteral("failedStatusLabel")
                                                                    : QStringLiteral("postingLabel");
        // More than one label may carry the name, so the one showing in the panel is taken.
        QLabel *label = nullptr;
        for (QLabel *l : p.overlay->findChildren<QLabel *>(labelName))
            if (l->isVisibleTo(p.panel))
                label = l;
        QVERIFY2(label, qPrintable(labelName));
        QCOMPARE(label->text(), text);
        QWidget *pill = label->parentWidget();
        // The width inside the label's margins, since that is where the text wraps.
        const int width = label->contentsRect().width();
        const int lines = linesAt(text, label->font(), width);
        // Rounded, so a label slightly short of a full line still counts it: 44 px at 17 px a line
        // is 2.6 and counts as 3. The stricter check on height below applies only without the
        // column.
        const int drawnLines = qRound(double(label->contentsRect().height()) / label->fontMetrics().lineSpacing());
        qInfo("%d lines (%d drawn) at %d px, pill %dx%d: %s", lines, drawnLines, width, pill->width(), pill->height(),
              qPrintable(text));
        QVERIFY2(drawnLines >= lines, qPrintable(QStringLiteral("%1 of %2 lines drawn").arg(drawnLines).arg(lines)));
        if (!column) {
            QVERIFY2(lines <= 3, qPrintable(QStringLiteral("%1 lines at %2 px").arg(lines).arg(width)));
            QVERIFY2(label->contentsRect().height() >= lines * label->fontMetrics().lineSpacing(),
                     qPrintable(QStringLiteral("%1 px high for %2 lines").arg(label->contentsRect().height()).arg(lines)));
        }

        QStringList problems = LayoutCheck::problems(p.panel) + p.cutOff(pill);
        // The pill itself is passed over, as it would overlap itself if it were a button.
        for (QAbstractButton *c : p.controls())
            if (c != pill && p.inPanel(c).intersects(p.inPanel(pill)))
                problems << LayoutCheck::describe(c) + QStringLiteral(" lies under the status");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // A status is never cut: at every size of the panel, with the invite
    // column open or closed, each status text (and what the posting pill
    // says) shows whole, on as many lines as it needs, inside the panel and
    // over none of its controls.
    void statusesShowWholeAtEverySize_data()
    {
        // Only six rows: each keeps one panel open and runs through the sizes and texts itself, 3
        // x 37 = 111 combinations for a status view, which would be slow with a new window each
        // time.
        QTest::addColumn<QString>("view");
        QTest::addColumn<bool>("column");
        for (const bool column : {false, true})
            for (const char *view : {"post", "normal", "posting"})
                QTest::addRow("%s view%s", view, column ? ", column open" : "") << QString::fromLatin1(view) << column;
    }
    void statusesShowWholeAtEverySize()
    {
        QFETCH(QString, view);
        QFETCH(bool, column);
        const bool posting = view == QLatin1String("posting");
        RecordingState state;
        state.data = view != QLatin1String("normal");
        state.posting = posting;
        if (view == QLatin1String("post"))
            state.saved = QStringLiteral("/home/u/Downloads/floop-grip/calls/call_2026-12-16_05-30-00/video.mp4");
        // The recent list is opened wherever there is data, which leaves the pill the least room.
        state.recentOpen = state.data;
        Panel p(m_chat.get(), state, column);
        if (QTest::currentTestFailed())
            return;
        const QString labelName = view == QLatin1String("post")     ? QStringLiteral("statusLabel")
                                  : view == QLatin1String("normal") ? QStringLiteral("failedStatusLabel")
                                                                    : QStringLiteral("postingLabel");
        // The smallest panel, the first, the largest (with the column open the
        // panel is never narrower than 400).
        const QList<QSize> sizes = column ? QList<QSize>{{400, 500}, {400, 700}, {800, 1200}}
                                          : QList<QSize>{{300, 500}, {400, 700}, {800, 1200}};
        // Collected over the whole run, with size and text in front of most entries, so one
        // failure does not hide those at other sizes.
        QStringList problems;
        for (const QSize &size : sizes) {
            p.panel->resize(size);
            for (const QString &text : posting ? postingNotes() : panelStatuses()) {
                if (posting)
                    p.state.postNote = text == QLatin1String("Posting...") ? QString() : text;
                else
                    p.state.status = text;
                // The state is only read on a refresh, and the label gets its new height only
                // after the layout has settled.
                p.overlay->refresh();
                Panel::settle();
                const QString where = sizeName(p.panel->size()) + QStringLiteral(": ") + text;
                // If the panel refused the size, measuring would speak of another size than the
                // row claims, so this is noted and the text skipped.
                if (p.panel->size() != size) {
                    problems << where + QStringLiteral(" (asked for ") + sizeName(size) + QLatin1Char(')');
                    continue;
                }
                CallOverlayFittedText *label = nullptr;
                for (auto *l : p.overlay->findChildren<CallOverlayFittedText *>(labelName))
                    if (l->isVisibleTo(p.panel))
                        label = l;
                // Comparing the text also catches a label still showing the previous status.
                if (!label || label->text() != text) {
                    problems << where + QStringLiteral(": not shown");
                    continue;
                }
                const int width = label->contentsRect().width();
                const int lines = label->linesNeeded(width);
                // Text is lost in two ways: the label shortens it with an ellipsis, or it keeps it
                // whole but is too low for it. Three lines at 17 px need 51 px, so a height of 50
                // is reported.
                if (label->isElided() || label->contentsRect().height() < lines * label->fontMetrics().lineSpacing())
                    problems << where + QStringLiteral(": cut, %1 lines needed at %2 px, %3 px high")
                                            .arg(lines).arg(width).arg(label->contentsRect().height());
                QWidget *pill = label->parentWidget();
                problems << p.cutOff(pill);
                for (QAbstractButton *c : p.controls())
                    if (c != pill && p.inPanel(c).intersects(p.inPanel(pill)))
                        problems << where + QStringLiteral(": ") + LayoutCheck::describe(c)
                                        + QStringLiteral(" lies under the status");
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // With the invite column open, at the panel's sizes from the smallest to
    // the largest, the longest statuses a recording's end is worded in keep
    // off the page's own text below the top, the controls and the column:
    // each shows whole or, past the room it has, ends in an ellipsis with the
    // whole text as its tip.
    void longestStatusesKeepOffThePageText_data()
    {
        // Two views at six sizes, 12 rows. The posting pill is left out, since its notes do not
        // come from a recording's outcome.
        QTest::addColumn<QString>("view");
        QTest::addColumn<QSize>("size");
        for (const char *view : {"post", "normal"})
            for (const QSize &size : {QSize(400, 500), QSize(400, 700), QSize(480, 640), QSize(560, 900),
                                      QSize(680, 1000), QSize(800, 1200)})
                QTest::addRow("%s view, %s", view, qPrintable(sizeName(size))) << QString::fromLatin1(view) << size;
    }
    void longestStatusesKeepOffThePageText()
    {
        QFETCH(QString, view);
        QFETCH(QSize, size);
        const bool post = view == QLatin1String("post");
        RecordingState state;
        state.data = post;
        if (post)
            state.saved = QStringLiteral("/home/u/Downloads/floop-grip/calls/call_2026-12-16_05-30-00/video.mp4");
        Panel p(m_chat.get(), state, true);
        if (QTest::currentTestFailed())
            return;
        // The call area has its final width only when the column is fully open, and the pill's
        // wrapping depends on that width.
        QTRY_COMPARE(p.overlay->sidebarColumnWidth(), CallWindowOverlay::sidebarWidth);
        p.panel->resize(size);
        Panel::settle();
        QCOMPARE(p.panel->size(), size);
        QWidget *area = p.overlay->findChild<QWidget *>(QStringLiteral("callArea"));
        QWidget *column = p.overlay->findChild<QWidget *>(QStringLiteral("sidebarColumn"));
        QVERIFY(area && column && column->isVisibleTo(p.panel));
        const QString labelName = post ? QStringLiteral("statusLabel") : QStringLiteral("failedStatusLabel");
        // Six of the longest wordings, with two fixed cases of a full disk added below, so eight
        // texts are shown in each row.
        QStringList texts = longestOutcomeStatuses(6);
        // The full disk's five lines beside the column, as users met them.
        texts << RecordingOutcomeText::callStatus(RecordingOutcome::stoppedByWrite(
            RecordingOutcome::of(RecordingOutcome::Kind::soundBeside), QDir::homePath() + QStringLiteral("/Downloads"),
            QStringLiteral("No space left on device")));
        texts << QStringLiteral("Recording stopped: the disk is full \u2014 Film saved silent, 12.3MB \u2014 its sound "
                                "was saved beside it as audio.wav");
        QStringList problems;
        for (const QString &text : texts) {
            p.state.status = text;
            p.overlay->refresh();
            Panel::settle();
            const QString where = sizeName(size) + QStringLiteral(": ") + text;
            CallOverlayFittedText *label = nullptr;
            for (auto *l : p.overlay->findChildren<CallOverlayFittedText *>(labelName))
                if (l->isVisibleTo(p.panel))
                    label = l;
            if (!label || label->text() != text) {
                problems << where + QStringLiteral(": not shown");
                continue;
            }
            QWidget *pill = label->parentWidget();
            const QRect pillAt = p.inPanel(pill);
            const QRect areaAt = p.inPanel(area);
            // Laid out from the call area and not from the panel, as the page's text starts below
            // that area's top. With the area at 0, a pill whose last row is 63 passes, and one
            // whose last row is 64 is reported as reaching 65 px down.
            const QRect pageText(areaAt.left(), areaAt.top() + pageTextTop, areaAt.width(), pageTextHeight);
            if (pillAt.intersects(pageText))
                problems << where + QStringLiteral(": the status reaches %1 px down, over the page's text from %2 px")
                                        .arg(pillAt.bottom() + 1 - areaAt.top()).arg(pageTextTop);
            if (pillAt.intersects(p.inPanel(column)))
                problems << where + QStringLiteral(": the status lies over the invite column");
            problems << p.cutOff(pill);
            // Buttons in the column are skipped, because the check on the column's whole rectangle
            // above already covers them.
            for (QAbstractButton *c : p.controls())
                if (c != pill && !column->isAncestorOf(c) && p.inPanel(c).intersects(pillAt))
                    problems << where + QStringLiteral(": ") + LayoutCheck::describe(c)
                                    + QStringLiteral(" lies under the status");
            const int width = label->contentsRect().width();
            // An ellipsis is allowed in this test, but a label that claims to show the whole text
            // must be high enough for all its lines.
            if (!label->isElided()
                && label->contentsRect().height() < label->linesNeeded(width) * label->fontMetrics().lineSpacing())
                problems << where + QStringLiteral(": lines cut");
            if (label->isElided()) {
                // The event is sent straight to the label, so the tip is asked for without moving
                // the pointer or waiting for the hover delay.
                QHelpEvent help(QEvent::ToolTip, label->rect().center(), label->mapToGlobal(label->rect().center()));
                QCoreApplication::sendEvent(label, &help);
                if (!QToolTip::isVisible() || QToolTip::text() != text)
                    problems << where + QStringLiteral(": cut without its whole text as its tip");
                QToolTip::hideText();
            }
            qInfo("%s: pill %dx%d at y %d, font %d px%s", qPrintable(sizeName(size)), pill->width(), pill->height(),
                  pillAt.top() - areaAt.top(), label->font().pixelSize(), label->isElided() ? ", elided" : "");
        }
        if (!problems.isEmpty())
            LayoutCheck::savePicture(p.panel, QStringLiteral("keepoff_") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // A text longer than the pill's lines can hold ends in an ellipsis on the
    // last, and the whole text is its tip; a text that fits has no tip.
    void aStatusTooLongEndsInAnEllipsisWithItsTip()
    {
        RecordingState state;
        // 18 characters and 30 times 52 make 1578, far more than the pill can hold at this size.
        state.status = QStringLiteral("Recording failed: ")
            + QStringLiteral("the page said something long about what went wrong, ").repeated(30);
        state.kind = RecordingOutcome::Kind::noData; // drawn in the failure colour
        Panel p(m_chat.get(), state, false);
        if (QTest::currentTestFailed())
            return;
        auto *label = p.overlay->findChild<CallOverlayFittedText *>(QStringLiteral("failedStatusLabel"));
        QVERIFY(label && label->isVisible());
        QCOMPARE(label->text(), state.status);
        QVERIFY(label->isElided());
        // A shortened text must use all the lines it is allowed before it gives up the rest.
        QCOMPARE(label->height(), label->maxLines() * label->fontMetrics().lineSpacing());
        // Draws the label onto black, so that the text is what stands out as bright pixels.
        QImage picture(label->size(), QImage::Format_ARGB32);
        picture.fill(Qt::black);
        label->render(&picture);
        // Ends as the lowest row holding a pixel with enough red, or stays -1 when nothing was
        // drawn, which fails the check below.
        int lastInk = -1;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qRed(picture.pixel(x, y)) > 100)
                    lastInk = y;
        // The ink has to reach into the last line: with five lines of 17 px that means row 68 or
        // lower. A height that is merely reserved but left empty would not pass.
        QVERIFY2(lastInk >= (label->maxLines() - 1) * label->fontMetrics().lineSpacing(), "the last line is drawn");
        const auto askForTip = [](QWidget *w) {
            QHelpEvent help(QEvent::ToolTip, w->rect().center(), w->mapToGlobal(w->rect().center()));
            QCoreApplication::sendEvent(w, &help);
        };
        askForTip(label);
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), state.status);

        // The same label gets a short text, to show that neither the ellipsis nor the tip of the
        // long one stays behind.
        p.state.status = CallRecordingController::savedStatus(1200000);
        p.overlay->refresh();
        Panel::settle();
        QVERIFY(!label->isElided());
        askForTip(label);
        // Qt takes a tip down after a short delay, so its disappearance is waited for.
        QTRY_VERIFY(!QToolTip::isVisible());
    }

private:
    // Members are destroyed from the last to the first, so the chat manager goes before the server
    // it talks to, and the pages and the catcher go last.
    PlainPages m_pages;
    UrlCatcher m_catcher;
    // These three are made in initTestCase, once the environment is prepared, and not together
    // with the test object.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<ChatManager> m_chat;
};

QTEST_MAIN(TestPanelLayout)
#include "tst_panel_layout.moc"
