/*
 * Qt Test cases that drive a LibraryView as a user would: they look widgets up by object name,
 * click them, and read labels and properties back. Recordings come from small files laid out under
 * a TestHome folder, which a NimboLibrary scans; the scan reports through the event loop, so the
 * cases wait on scanFinished before they look at cards. Posted floops come from FakeHttpServer
 * instances that Env makes the endpoints point to. Widgets may be rebuilt between steps, so many
 * cases look a card or tile up again by its id instead of keeping a pointer.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "DekClampedText.h"
#include "LibraryView.h"
#include "NimboElidedLabel.h"
#include "NimboLibrary.h"
#include "LayoutCheck.h"
#include "RecordingList.h"
#include "NimboManager.h"
#include "PictureCache.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {
// Creates missing parent folders and replaces earlier content. The QFile destructor closes the
// file on return, so the bytes are there for a scan started afterwards. A failed QVERIFY returns
// from this helper only: the failure is recorded, but the calling case runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Reads fullText() and not the text drawn, so a title shortened to fit still compares whole.
// Sorting makes the result independent of the order in which the cards are children of the view.
QStringList shownTitles(LibraryView &view)
{
    QStringList titles;
    for (QWidget *card : view.findChildren<QWidget *>("recordingCard"))
        titles.append(card->findChild<NimboElidedLabel *>("recordingTitle")->fullText());
    titles.sort();
    return titles;
}

// Gives a null string when there is no headline label, so a comparison with QString() means "no
// empty state shown".
QString headline(LibraryView &view)
{
    auto *l = view.findChild<QLabel *>("emptyHeadline");
    return l ? l->text() : QString();
}

// Builds the JSON body of one page with ids f<from> to f<from+count-1>. Two indexes are special:
// f1 has an empty title and f3 one too long for its tile. Thus (0, 5, true) gives f0 to f4, with
// pictures on f0, f2 and f4.
QByteArray floopsPage(int from, int count, bool withThumbs)
{
    QJsonArray items;
    for (int i = from; i < from + count; ++i) {
        QString title = i == 1 ? QString() : QStringLiteral("Floop %1").arg(i);
        if (i == 3) // longer than two lines of a tile
            title += QStringLiteral(" gathering every quietly joyful spring day by the glassy lake in the hills");
        QJsonObject o{{"id", QStringLiteral("f%1").arg(i)}, {"title", title}};
        // Odd items have no thumbnail_url key at all, which lets a test tell floops with a picture
        // from those without. The address is on the loopback interface, so no outside host is
        // involved.
        if (withThumbs && i % 2 == 0)
            o.insert("thumbnail_url", QStringLiteral("http://127.0.0.1:1/t%1.jpg").arg(i));
        items.append(o);
    }
    return QJsonDocument(QJsonObject{{"floops", items}}).toJson(QJsonDocument::Compact);
}

// Sets an environment variable for the length of a scope. Each change is followed by
// Endpoints::reload(), in that order, so that the reload sees the new value. The destructor
// removes the variable; it does not put an earlier value back. Only the name's pointer is kept, so
// it must outlive the object, as a string literal does.
struct Env {
    Env(const char *name, const QString &value)
        : m_name(name)
    {
        qputenv(name, value.toUtf8());
        Endpoints::reload();
    }
    ~Env()
    {
        qunsetenv(m_name);
        Endpoints::reload();
    }
    const char *m_name;
};
} // namespace

// Qt Test calls the private slots in the order declared. A slot whose name ends in _data is not a
// case itself: it fills the table for its namesake, which then runs once per row.
class TestLibraryView : public QObject {
    Q_OBJECT
private slots:
    void filterMatching_data();
    void filterMatching();
    void recordingsFolderUnderEachFilter();
    void emptyStates_data();
    void emptyStates();
    void noEmptyStateBeforeTheFirstScan();
    void transcriptUnfoldsOneCardAtATime();
    void aFilmWithoutAPictureShowsItsOwn();
    void largeLibraryMakesOnlyCardsInView();
    void longTitleEndsInEllipsis();
    void deleteAlertCancelAndDelete();
    void postedFloopsPickAndReel();
    void floopsEmptyAndPaging();
};

// Each row gives a title, the filters it must pass and its icon. The column names must match the
// QFETCH names in filterMatching().
void TestLibraryView::filterMatching_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("inNimbos");
    QTest::addColumn<bool>("inCalls");
    QTest::addColumn<QString>("icon");
    QTest::newRow("agent") << "\U0001F916 Nimbo \u2014 nimbo-1" << true << false << "\U0001F916";
    QTest::newRow("call") << "\U0001F4DE Call \u2014 call_1" << false << true << "\U0001F4DE";
    QTest::newRow("room") << "\U0001F465 Room \u2014 room_1" << false << true << "\U0001F465";
    // A title with both words passes both filters, but it has one icon, and there "Nimbo" wins
    // over "Call".
    QTest::newRow("both words") << "Nimbo Call" << true << true << "\U0001F916";
    // Matching is case-sensitive: "call" in lower case is not a call, so the title falls back to
    // the plain fish icon.
    QTest::newRow("lower-case call") << "my call" << false << false << "\U0001F41F";
    QTest::newRow("plain") << "\U0001F41F quick" << false << false << "\U0001F41F";
}

// Checks the static filter and icon functions directly, with a one-element list and no view, so
// each result size is 1 or 0.
void TestLibraryView::filterMatching()
{
    QFETCH(QString, title);
    QFETCH(bool, inNimbos);
    QFETCH(bool, inCalls);
    QFETCH(QString, icon);
    Recording r;
    r.id = title;
    r.filename = title;
    using F = LibraryView::Filter;
    QCOMPARE(LibraryView::filterRecordings({r}, F::all).size(), 1);
    QCOMPARE(LibraryView::filterRecordings({r}, F::nimbos).size(), inNimbos ? 1 : 0);
    QCOMPARE(LibraryView::filterRecordings({r}, F::calls).size(), inCalls ? 1 : 0);
    // Recordings are not floops: that filter gives an empty list whatever the title.
    QCOMPARE(LibraryView::filterRecordings({r}, F::floops).size(), 0);
    QCOMPARE(LibraryView::typeIcon(title), icon);
}

// Five files make four cards, because transcript.txt belongs to call_a and is not a recording of
// its own. The files are written before the library is created, so its first scan finds them.
void TestLibraryView::recordingsFolderUnderEachFilter()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    writeFile(root + "/calls/call_a/recording.mp4", "x");
    writeFile(root + "/calls/call_a/transcript.txt", "hello there");
    writeFile(root + "/rooms/room_b.webm", "x");
    writeFile(root + "/nimbo/nimbo-c.wav", "x");
    writeFile(root + "/my call.wav", "x");
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    view.resize(385, 560);
    // The spy may be attached after the library is constructed: the result is delivered by the
    // event loop, which first runs in wait() below.
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    QVERIFY(scanned.wait(30000));
    QCOMPARE(shownTitles(view).size(), 4);

    QTest::mouseClick(view.findChild<QPushButton *>("filter.Calls"), Qt::LeftButton);
    // The expected order is that of the sort in shownTitles(): U+1F465 (room) comes before U+1F4DE
    // (call). "my call.wav" is absent because of its lower-case "call".
    QCOMPARE(shownTitles(view),
             (QStringList{"\U0001F465 Room \u2014 room_b", "\U0001F4DE Call \u2014 call_a"}));
    QTest::mouseClick(view.findChild<QPushButton *>("filter.Nimbos"), Qt::LeftButton);
    QCOMPARE(shownTitles(view), QStringList{"\U0001F916 Nimbo \u2014 nimbo-c"});
    // The room card without a thumbnail shows the busts emoji.
    QTest::mouseClick(view.findChild<QPushButton *>("filter.Calls"), Qt::LeftButton);
    // The room's card is found by the end of its recordingId, so the check does not depend on
    // where the card stands in the list.
    for (QWidget *card : view.findChildren<QWidget *>("recordingCard")) {
        const bool room = card->property("recordingId").toString().endsWith("room_b.webm");
        if (room)
            QCOMPARE(card->findChild<QLabel *>("recordingThumbnail")->property("emoji").toString(),
                     QStringLiteral("\U0001F465"));
    }
    // "Your Floops" hides the list and the empty state.
    QTest::mouseClick(view.findChild<QPushButton *>("filter.Your Floops"), Qt::LeftButton);
    // isVisible() is true only if the widget and its parents are shown, so this tells a hidden
    // section from one that merely exists.
    QVERIFY(!view.findChild<QWidget *>("recordingsScroll")->isVisible());
    QVERIFY(view.findChild<QWidget *>("floopsSection")->isVisible());
}

// The tab text completes the object name of the filter button, so "Calls" clicks "filter.Calls" in
// emptyStates().
void TestLibraryView::emptyStates_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("emoji");
    QTest::newRow("all") << "All" << "No recordings yet" << "\U0001F41F";
    QTest::newRow("calls") << "Calls" << "No calls yet" << "\U0001F4DE";
    QTest::newRow("nimbos") << "Nimbos" << "No nimbos yet" << "\U0001F916";
}

// Each tab has its own empty headline and emoji. For "Calls" the library holds one agent
// recording, which shows that the empty state follows the filtered list and not the whole library.
void TestLibraryView::emptyStates()
{
    QFETCH(QString, tab);
    QFETCH(QString, headline);
    QFETCH(QString, emoji);
    TestHome home;
    const QString root = home.file("floop-grip");
    QDir().mkpath(root);
    if (tab == "Calls")
        writeFile(root + "/nimbo/nimbo-only.wav", "x"); // agent recordings only
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    QVERIFY(scanned.wait(30000));
    QTest::mouseClick(view.findChild<QPushButton *>("filter." + tab), Qt::LeftButton);
    // The leading :: reaches the helper function, since the local variable fetched from the table
    // hides its name.
    QCOMPARE(::headline(view), headline);
    QCOMPARE(view.findChild<QLabel *>("emptyEmoji")->property("emoji").toString(), emoji);
}

// Separates "not scanned yet" from "scanned and empty". The checks right after show() must come
// before anything that runs the event loop, or the scan could already have answered.
void TestLibraryView::noEmptyStateBeforeTheFirstScan()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    writeFile(root + "/calls/call_a/recording.mp4", "x");
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    // The scan's result arrives through the event loop, not yet run here: no
    // "No recordings yet", but a sign that the recordings are being looked for.
    QCOMPARE(::headline(view), QString());
    auto *loading = view.findChild<QWidget *>("libraryLoading");
    QVERIFY(loading && loading->isVisible());
    QVERIFY(scanned.wait(30000));
    QTRY_COMPARE(shownTitles(view).size(), 1);
    QCOMPARE(::headline(view), QString());
    loading = view.findChild<QWidget *>("libraryLoading");
    // Both outcomes are accepted: the loading sign removed from the view, or kept and hidden.
    QVERIFY(!loading || !loading->isVisible());

    // An empty folder: once looked through, it says so instead.
    NimboLibrary empty(home.file("empty-root"));
    LibraryView emptyView(nullptr, &empty);
    QSignalSpy emptyScanned(&empty, &NimboLibrary::scanFinished);
    emptyView.show();
    // Again before the event loop runs for this library, so the loading sign must already be there
    // when show() returns.
    QVERIFY(emptyView.findChild<QWidget *>("libraryLoading")->isVisible());
    QVERIFY(emptyScanned.wait(30000));
    QTRY_COMPARE(::headline(emptyView), QStringLiteral("No recordings yet"));
    QTRY_VERIFY(!emptyView.findChild<QWidget *>("libraryLoading") || !emptyView.findChild<QWidget *>("libraryLoading")->isVisible());
}

// A film with no picture beside it (a recording recovered at start, say)
// shows one taken from the film itself; a sound has its emoji.
void TestLibraryView::aFilmWithoutAPictureShowsItsOwn()
{
    // The film has to be one that can really be decoded, unlike the one-byte files of other cases,
    // so the case is skipped on machines without the tool.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        QSKIP("needs ffmpeg to make a film");
    TestHome home;
    const QString root = home.file("floop-grip");
    const QString folder = root + "/calls/call_2026-01-01_10-00-00";
    QVERIFY(QDir().mkpath(folder));
    QProcess make;
    // The lavfi source generates the frames, so no sample film is needed: one second of plain red,
    // 96 by 160 pixels, at 24 frames a second.
    make.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=96x160:d=1:r=24", "-c:v", "mpeg4",
                        "-pix_fmt", "yuv420p", folder + "/video.mp4"});
    QVERIFY(make.waitForFinished(60000));
    QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    // Four bytes are enough here: the library lists the file by its name, and its card needs no
    // picture.
    writeFile(root + "/rooms/room_voice_2026-01-01_11-00-00.wav", "RIFF");
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    view.resize(385, 560);
    QVERIFY(scanned.wait(30000));
    // Looks the label up anew on each call, because the card may be replaced while the QTRY loop
    // below waits. The return type is spelled out since the two returns, a QLabel pointer and
    // nullptr, would not deduce to one type.
    auto thumbFor = [&](const QString &suffix) -> QLabel * {
        for (QWidget *card : view.findChildren<QWidget *>("recordingCard"))
            if (card->property("recordingId").toString().endsWith(suffix))
                return card->findChild<QLabel *>("recordingThumbnail");
        return nullptr;
    };
    QVERIFY(thumbFor("video.mp4"));
    // The picture is taken after the scan has reported, so it is polled for, with a long limit for
    // slow machines.
    QTRY_VERIFY_WITH_TIMEOUT(thumbFor("video.mp4")->property("hasImage").toBool(), 30000);
    const QImage shown = thumbFor("video.mp4")->pixmap().toImage();
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    // Encoding and colour conversion shift pure red a little, so each channel is compared with a
    // wide margin instead of an exact value. The centre pixel stays clear of rounded or blended
    // edges.
    QVERIFY2(middle.red() > 180 && middle.green() < 90 && middle.blue() < 90, qPrintable(middle.name()));
    QVERIFY(!thumbFor(".wav")->property("hasImage").toBool());
    QVERIFY(!thumbFor(".wav")->property("emoji").toString().isEmpty());
    // No file is written beside the film: the picture is the view's own.
    QVERIFY(!QFile::exists(folder + "/thumbnail.jpg"));
}

// Three recordings cover the variants of a card: call_a with transcript and picture, call_b with
// transcript and recovery mark, quick.wav with neither.
void TestLibraryView::transcriptUnfoldsOneCardAtATime()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    writeFile(root + "/calls/call_a/recording.mp4", "x");
    writeFile(root + "/calls/call_a/transcript.txt", "first words");
    QImage thumb(64, 48, QImage::Format_RGB32);
    thumb.fill(QColor(200, 80, 40));
    // QImage::save() does not create folders; the writeFile() calls above have already made
    // call_a.
    QVERIFY(thumb.save(root + "/calls/call_a/thumbnail.png"));
    writeFile(root + "/calls/call_b/recording.mp4", "x");
    writeFile(root + "/calls/call_b/transcript.txt", "second words");
    // Made by the start-up recovery, whose mark lies beside it.
    writeFile(root + "/calls/call_b/.recording.mp4.recovered", "");
    writeFile(root + "/quick.wav", "x");
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    view.resize(385, 560);
    QVERIFY(scanned.wait(30000));
    // Both calls contain a recording.mp4, so callers pass the folder name too, as in
    // "call_a/recording.mp4". Unfolding may replace a card, hence a fresh search for each use.
    auto cardFor = [&](const QString &suffix) -> QWidget * {
        for (QWidget *card : view.findChildren<QWidget *>("recordingCard"))
            if (card->property("recordingId").toString().endsWith(suffix))
                return card;
        return nullptr;
    };
    // A recovered recording says so on its card; the others do not.
    QCOMPARE(cardFor("call_b/recording.mp4")->findChild<QLabel *>("recoveredMark")->text(),
             QStringLiteral("\u2022 Recovered"));
    QVERIFY(!cardFor("call_a/recording.mp4")->findChild<QLabel *>("recoveredMark"));
    // No transcript: neither the mark nor the unfold button.
    QVERIFY(!cardFor("quick.wav")->findChild<QPushButton *>("unfold"));
    QVERIFY(!cardFor("quick.wav")->findChild<QLabel *>("transcriptMark"));
    // The transcript label exists only while its card is unfolded, so its presence or absence
    // tells the state. Opening call_b must remove the one in call_a, and a second click on call_b
    // leaves no card unfolded.
    QTest::mouseClick(cardFor("call_a/recording.mp4")->findChild<QPushButton *>("unfold"), Qt::LeftButton);
    QCOMPARE(cardFor("call_a/recording.mp4")->findChild<QLabel *>("transcript")->text(), QStringLiteral("first words"));
    QTRY_VERIFY(cardFor("call_a/recording.mp4")->findChild<QLabel *>("recordingThumbnail")->property("hasImage").toBool());
    QTest::mouseClick(cardFor("call_b/recording.mp4")->findChild<QPushButton *>("unfold"), Qt::LeftButton);
    QVERIFY(!cardFor("call_a/recording.mp4")->findChild<QLabel *>("transcript"));
    QVERIFY(cardFor("call_b/recording.mp4")->findChild<QLabel *>("transcript"));
    QTest::mouseClick(cardFor("call_b/recording.mp4")->findChild<QPushButton *>("unfold"), Qt::LeftButton);
    QVERIFY(!view.expandedId());

    // Reveal: a recording in its own folder is shown from the folder above it.
    QStringList revealed;
    // Replaces the view's reveal action, so the clicks are recorded here and nothing is opened on
    // the desktop. The lambda's second parameter is the folder to show from and hides the outer
    // root.
    view.revealFile = [&](const QString &file, const QString &root) { revealed = {file, root}; };
    QTest::mouseClick(cardFor("call_a/recording.mp4")->findChild<QPushButton *>("reveal"), Qt::LeftButton);
    QCOMPARE(revealed, (QStringList{root + "/calls/call_a/recording.mp4", root + "/calls"}));
    QTest::mouseClick(cardFor("quick.wav")->findChild<QPushButton *>("reveal"), Qt::LeftButton);
    QCOMPARE(revealed, (QStringList{root + "/quick.wav", root}));
}

// A library of thousands: only the cards near the view exist, the thumbnails
// arrive from the decoder after the list shows, and a rescan or an unfold keeps
// the cards whose recording did not change.
void TestLibraryView::largeLibraryMakesOnlyCardsInView()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    QImage picture(640, 360, QImage::Format_RGB32);
    picture.fill(QColor(40, 90, 200));
    QDir().mkpath(root + "/calls");
    // The picture is encoded once and then copied 600 times, which is cheaper than saving it anew
    // for each call.
    const QString sample = home.file("sample.jpg");
    QVERIFY(picture.save(sample));
    for (int i = 0; i < 600; ++i) {
        // The number is padded to four digits, call_0000 to call_0599, so every folder name has
        // the same length.
        const QString dir = root + QStringLiteral("/calls/call_%1").arg(i, 4, 10, QLatin1Char('0'));
        writeFile(dir + "/video.mp4", "x");
        QVERIFY(QFile::copy(sample, dir + "/thumbnail.jpg"));
        writeFile(dir + "/transcript.txt", "words of call " + QByteArray::number(i));
    }
    NimboLibrary library(root);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    // Here the scan ends before a view exists, so the view opens on a library that is already
    // filled.
    QVERIFY(scanned.wait(10000));
    LibraryView view(nullptr, &library);
    view.resize(385, 560);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *list = view.findChild<RecordingList *>("recordingsList");
    QVERIFY(list);
    // The row count covers the whole library, though few rows have a card. It is 600 and not more
    // because thumbnails and transcripts add no rows.
    QCOMPARE(list->rowCount(), 600);
    auto cards = [&] { return view.findChildren<QWidget *>("recordingCard", Qt::FindChildrenRecursively); };
    // findChildren() also returns hidden widgets, so cards that exist but are not shown are
    // filtered out here.
    auto visibleCards = [&] {
        QList<QWidget *> out;
        for (QWidget *c : cards())
            if (c->isVisible())
                out.append(c);
        return out;
    };
    // The lower bound catches a list that shows too little, the upper one a list that makes cards
    // for rows far outside the 560 pixel high view.
    QVERIFY2(visibleCards().size() > 5 && visibleCards().size() < 40, qPrintable(QString::number(cards().size())));
    // Every card shown sits below the one before, none overlapping.
    QList<QWidget *> shown = visibleCards();
    // findChildren() gives no order by position, so the cards are sorted from top to bottom before
    // neighbours are compared.
    std::sort(shown.begin(), shown.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    // QRect::bottom() is top + height - 1: a card at y 0 with height 100 has bottom 99, and one
    // that touches it starts at 100.
    for (qsizetype i = 1; i < shown.size(); ++i)
        QVERIFY(shown.at(i)->y() >= shown.at(i - 1)->geometry().bottom());

    // Thumbnails come in after the list shows.
    const QString newest = library.recordings().first().id;
    QWidget *firstCard = list->cardFor(newest);
    QVERIFY(firstCard);
    auto *thumb = firstCard->findChild<QLabel *>("recordingThumbnail");
    QTRY_VERIFY(thumb->property("hasImage").toBool());
    // The 640 by 360 source arrives as a square, so the pixmap is already fitted to the tile and
    // not kept at full size.
    QCOMPARE(thumb->pixmap().size(), QSize(80, 80));

    // The end of the list: its last card is made on the way.
    const QString oldest = library.recordings().last().id;
    // Proves that the last row has no card before the scroll; otherwise the check after it would
    // show nothing.
    QVERIFY(!list->cardFor(oldest));
    list->scrollToRow(list->rowCount() - 1);
    QTRY_VERIFY(list->cardFor(oldest) && list->cardFor(oldest)->isVisible());
    // Rows left behind lose their cards, so the number of cards stays bounded however far the list
    // is scrolled.
    QVERIFY(!list->cardFor(newest));
    QVERIFY(visibleCards().size() < 40);

    // A rescan that changes nothing keeps every card; an unfold replaces only its own.
    list->scrollToRow(0);
    QTRY_VERIFY(list->cardFor(newest));
    // A QPointer becomes null when its widget is destroyed. With a plain pointer, a new card
    // placed at the same address could pass for the old one.
    QPointer<QWidget> keep = list->cardFor(newest);
    const QString second = library.recordings().at(1).id;
    QPointer<QWidget> secondCard = list->cardFor(second);
    library.loadRecordings();
    QVERIFY(scanned.wait(10000));
    // Lets work queued by the finished scan run, so that a list which wrongly rebuilt its cards
    // would have done so before the comparison.
    QCoreApplication::processEvents();
    QCOMPARE(list->cardFor(newest), keep.data());
    view.toggleExpanded(newest);
    QCoreApplication::processEvents();
    // Holds whether the old card is already deleted, and keep is null, or still waits for deletion
    // beside its replacement.
    QVERIFY(list->cardFor(newest) != keep.data());
    QVERIFY(list->cardFor(newest)->findChild<QLabel *>("transcript"));
    QCOMPARE(list->cardFor(second), secondCard.data());
    // The unfolded card is taller, so the kept second card must have been moved down to make room.
    QVERIFY(list->cardFor(second)->y() >= list->cardFor(newest)->geometry().bottom());
}

// NimboElidedLabel keeps two strings: fullText() holds the whole title and text() what is drawn.
// The first must stay complete while the second ends in an ellipsis and fits the label's width in
// its own font.
void TestLibraryView::longTitleEndsInEllipsis()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    const QString longName = QStringLiteral("a-very-long-recording-name-that-cannot-fit-in-one-row-of-the-library-card");
    writeFile(root + "/" + longName + ".wav", "x");
    NimboLibrary library(root);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    QVERIFY(scanned.wait(30000));
    LibraryView view(nullptr, &library);
    view.resize(360, 560);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *title = view.findChild<NimboElidedLabel *>("recordingTitle");
    QVERIFY(title);
    // Only the end is compared, since a title can carry an icon and other words before the file
    // name.
    QVERIFY(title->fullText().endsWith(longName));
    QVERIFY(title->text().endsWith(QChar(0x2026)));
    QVERIFY(title->fontMetrics().horizontalAdvance(title->text()) <= title->width());
}

// Runs three deletes through the confirmation: one cancelled, one confirmed, and one of a call
// whose film and sound share a card. The file system is checked as well as the cards.
void TestLibraryView::deleteAlertCancelAndDelete()
{
    TestHome home;
    const QString root = home.file("floop-grip");
    writeFile(root + "/a.wav", "x");
    writeFile(root + "/b.wav", "x");
    NimboLibrary library(root);
    LibraryView view(nullptr, &library);
    QSignalSpy scanned(&library, &NimboLibrary::scanFinished);
    view.show();
    QVERIFY(scanned.wait(30000));
    // Returns null when no card's id ends in the suffix, so the same helper serves both to wait
    // for a card and to prove that there is none.
    auto trashOf = [&](const QString &suffix) -> QPushButton * {
        for (QWidget *card : view.findChildren<QWidget *>("recordingCard"))
            if (card->property("recordingId").toString().endsWith(suffix))
                return card->findChild<QPushButton *>("delete");
        return nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(trashOf("a.wav"), 30000);
    QTest::mouseClick(trashOf("a.wav"), Qt::LeftButton);
    // The confirmation is a layer of the view itself, not a window that would
    // take the popup's focus.
    auto *alert = view.findChild<QWidget *>("deleteAlert");
    QVERIFY(alert);
    QVERIFY(!alert->isWindow());
    QVERIFY(alert->isVisible());
    QCOMPARE(alert->geometry(), view.rect());
    QCOMPARE(alert->findChild<QLabel *>("deleteTitle")->text(), QStringLiteral("Delete recording?"));
    QCOMPARE(alert->findChild<QLabel *>("deleteMessage")->text(), QStringLiteral("Are you sure? This can't be undone."));
    const QWidgetList tops = QApplication::topLevelWidgets();
    // Counts visible top-level widgets; the view itself is the one expected. Hidden ones may exist
    // and are left out.
    QCOMPARE(std::count_if(tops.begin(), tops.end(), [](QWidget *w) { return w->isVisible(); }), 1);
    {
        // The layout is checked while the alert is open, so its labels and buttons are examined
        // together with the view beneath.
        const QStringList problems = LayoutCheck::problems(&view);
        QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
    }
    alert->findChild<QPushButton *>("deleteCancel")->click();
    // The pending delete is state of the library, not of the alert, so cancelling must clear it
    // there too.
    QVERIFY(!library.showDeleteConfirm());
    QVERIFY(!library.pendingDelete());
    QCOMPARE(view.findChildren<QWidget *>("recordingCard").size(), 2);
    QVERIFY(QFile::exists(root + "/a.wav"));

    // The old alert may outlive the click for a moment. Without this wait, the next findChild()
    // could return it in place of the new one.
    QTRY_VERIFY(!view.findChild<QWidget *>("deleteAlert"));
    QTest::mouseClick(trashOf("b.wav"), Qt::LeftButton);
    alert = view.findChild<QWidget *>("deleteAlert");
    QVERIFY(alert);
    alert->findChild<QPushButton *>("deleteConfirm")->click();
    QVERIFY(view.isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(view.findChildren<QWidget *>("recordingCard").size(), 1, 30000);
    QVERIFY(!QFile::exists(root + "/b.wav"));
    QVERIFY(QFile::exists(root + "/a.wav"));

    // A call film with its sound is one card, and its confirmation says the
    // sound goes with it.
    const QString call = root + "/calls/call_2026-12-16_05-30-00";
    writeFile(call + "/video.mp4", "film");
    writeFile(call + "/audio.wav", "sound");
    writeFile(call + "/thumbnail.jpg", "picture");
    library.loadRecordings();
    // Scans begun before the delete may answer first; the one just begun lists the film.
    QTRY_VERIFY_WITH_TIMEOUT(trashOf("video.mp4"), 30000);
    // The two cards are a.wav, left from above, and the film; audio.wav gets none of its own.
    QCOMPARE(view.findChildren<QWidget *>("recordingCard").size(), 2);
    QVERIFY(!trashOf("audio.wav"));
    QTest::mouseClick(trashOf("video.mp4"), Qt::LeftButton);
    alert = view.findChild<QWidget *>("deleteAlert");
    QVERIFY(alert);
    QCOMPARE(alert->findChild<QLabel *>("deleteMessage")->text(),
             QStringLiteral("The film and its sound (audio.wav) will be deleted. Are you sure? This can't be undone."));
    alert->findChild<QPushButton *>("deleteConfirm")->click();
    QTRY_COMPARE(view.findChildren<QWidget *>("recordingCard").size(), 1);
    QVERIFY(!QFile::exists(call + "/video.mp4"));
    QVERIFY(!QFile::exists(call + "/audio.wav"));
}

// Follows picks from the tiles through the strip and the button to the posted request, then the
// reset. The servers are declared before the Env objects: their base URLs are needed first, and
// they are destroyed last.
void TestLibraryView::postedFloopsPickAndReel()
{
    TestHome home;
    FakeHttpServer platform;
    FakeHttpServer agent;
    platform.on("GET", "/v3/floop", FakeResponse::json(200, floopsPage(0, 5, true)));
    agent.on("POST", "/test", FakeResponse::json(200, QByteArray("{}")));
    Env api("FG_PLATFORM_API_URL", platform.baseUrl());
    Env agentUrl("FG_AGENT_SERVER_URL", agent.baseUrl());
    NimboManager manager;
    manager.webhookBase = agent.baseUrl();
    NimboConfig config = manager.config();
    // Without a token the view asks for no floops, as floopsEmptyAndPaging() shows. The config is
    // changed in a local value and takes effect through setConfig().
    config.floopAuthToken = QStringLiteral("tok");
    manager.setConfig(config);
    NimboLibrary library(home.file("floop-grip"));

    LibraryView view(&manager, &library);
    // Short enough for the reset to fall well within the QTRY limit, yet long enough for the
    // checks made while the reel is being sent.
    view.setReelResetDelayMs(200);
    view.resize(385, 560);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton *>("filter.Your Floops"), Qt::LeftButton);
    QTRY_COMPARE(view.findChildren<QWidget *>("floopTile").size(), 5);
    QVERIFY(view.findChild<QLabel *>("floopHint"));
    auto tile = [&](const QString &id) -> QPushButton * {
        for (auto *t : view.findChildren<QPushButton *>("floopTile"))
            if (t->property("floopId").toString() == id)
                return t;
        return nullptr;
    };
    // f1 has an empty title, for which the tile shows a placeholder. findChild() also checks the
    // type, so a caption of another class gives null here.
    auto *untitled = tile("f1")->findChild<DekClampedText *>("floopCaption");
    QVERIFY2(untitled, "the caption is not a text of two lines at most");
    QCOMPARE(untitled->text(), QStringLiteral("(untitled)"));
    // A long title: two whole lines, the second ending in "…".
    QCoreApplication::processEvents();
    auto *longCaption = tile("f3")->findChild<DekClampedText *>("floopCaption");
    QVERIFY(longCaption);
    // Asks for the lines at the width the caption really has, so the result depends on the layout
    // done by processEvents() above.
    const QStringList lines = longCaption->visibleLines(longCaption->width());
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY2(longCaption->height() >= longCaption->heightForWidth(longCaption->width()),
             qPrintable(QStringLiteral("%1 px high, needs %2").arg(longCaption->height())
                            .arg(longCaption->heightForWidth(longCaption->width()))));
    // Brings the caption's rectangle into the tile's coordinates, so that contains() compares like
    // with like.
    const QRect captionInTile(longCaption->mapTo(tile("f3"), QPoint(0, 0)), longCaption->size());
    QVERIFY(tile("f3")->rect().contains(captionInTile));
    // Taps change tiles where they stand: the same tiles, each picture asked for once.
    const int downloadsBefore = PictureCache::shared().downloadCount();
    const QPointer<QPushButton> firstTile = tile("f2");
    const QPoint f1At = tile("f1")->mapTo(&view, QPoint(0, 0));

    // Picked third, then first (f1 has no picture): the strip shows only f2, the
    // button counts both. The first pick moves no tile: the second tap, made at
    // once, lands on the tile it aimed at.
    QTest::mouseClick(tile("f2"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(tile("f1")->mapTo(&view, QPoint(0, 0)), f1At);
    QTest::mouseClick(tile("f1"), Qt::LeftButton);
    QCOMPARE(tile("f2"), firstTile.data());
    QVERIFY(tile("f2")->property("picked").toBool());
    QVERIFY(tile("f2")->findChild<QLabel *>("floopCheck"));
    // The controls appear some time after the tap and not within it, which is why the second tap
    // still finds its tile in place.
    QTRY_VERIFY(view.findChild<QWidget *>("reelControls"));
    QCOMPARE(view.findChild<QLabel *>("reelButtonText")->text(), QStringLiteral("Make a catchy reel (2)"));
    QList<QPushButton *> strip = view.findChildren<QPushButton *>("stripItem");
    QCOMPARE(strip.size(), 1);
    QCOMPARE(strip.first()->property("floopId").toString(), QStringLiteral("f2"));
    QVERIFY(view.findChild<QPushButton *>("chip.30s")->property("current").toBool());
    QTest::mouseClick(view.findChild<QPushButton *>("chip.1m"), Qt::LeftButton);
    QVERIFY(view.findChild<QPushButton *>("chip.1m")->property("current").toBool());
    QVERIFY(!view.findChild<QPushButton *>("chip.30s")->property("current").toBool());
    QTest::qWait(50);

    // The reel request carries the list order and the chosen length.
    QTest::mouseClick(view.findChild<QPushButton *>("reelButton"), Qt::LeftButton);
    QVERIFY(view.isCreatingReel());
    QCOMPARE(view.findChild<QLabel *>("reelButtonText")->text(), QStringLiteral("Sending to Nimbo..."));
    QVERIFY(!view.findChild<QPushButton *>("reelButton")->isEnabled());
    // Called directly because the button is disabled by now; the request count further down proves
    // that the call was ignored.
    view.requestReel(); // a second press sends nothing
    QVERIFY(agent.waitForRequests(1));
    const QJsonObject body = agent.requests.first().json();
    // The length comes from the chip chosen above and the number from the two picks, including f1,
    // which the strip does not show.
    QVERIFY(body.value("prompt").toString().contains("Create a catchy 1m reel from these 2 "));
    // f2 was picked before f1, yet f1 comes first in the prompt: the order is that of the list,
    // not of the taps.
    QVERIFY(body.value("prompt").toString().indexOf("ID=f1") < body.value("prompt").toString().indexOf("ID=f2"));
    // Picked while sending: cleared too.
    QTest::mouseClick(tile("f3"), Qt::LeftButton);
    QTRY_VERIFY(!view.isCreatingReel());
    QVERIFY(view.selectedFloops().isEmpty());
    QVERIFY(view.findChild<QLabel *>("floopHint"));
    // Gives a stray second request time to arrive; counting at once could miss it.
    QTest::qWait(100);
    QCOMPARE(agent.requests.size(), 1);
    QCOMPARE(tile("f2"), firstTile.data());
    QVERIFY(!tile("f2")->findChild<QLabel *>("floopCheck"));
    // The strip's pictures and the tiles' share the downloads made when the grid first showed.
    QCOMPARE(PictureCache::shared().downloadCount(), downloadsBefore);

    // Strip tap unpicks.
    QTest::mouseClick(tile("f4"), Qt::LeftButton);
    QTRY_COMPARE(view.findChildren<QPushButton *>("stripItem").size(), 1);
    QTest::mouseClick(view.findChildren<QPushButton *>("stripItem").first(), Qt::LeftButton);
    QVERIFY(view.selectedFloops().isEmpty());
    QVERIFY(!tile("f4")->property("picked").toBool());
}

// Covers the view without a token first, then two pages of 30 and 3 floops. The first view lives
// in its own block, so it is gone before the token is set and cannot add requests to the later
// counts.
void TestLibraryView::floopsEmptyAndPaging()
{
    TestHome home;
    FakeHttpServer platform;
    Env api("FG_PLATFORM_API_URL", platform.baseUrl());
    NimboManager manager;
    NimboLibrary library(home.file("floop-grip"));
    {
        // No token: nothing is asked for and the empty state shows.
        LibraryView view(&manager, &library);
        view.show();
        QTest::mouseClick(view.findChild<QPushButton *>("filter.Your Floops"), Qt::LeftButton);
        QVERIFY(view.findChild<QWidget *>("floopsEmpty"));
        QVERIFY(view.findChild<QLabel *>("floopHint"));
        QCOMPARE(platform.requests.size(), 0);
    }
    NimboConfig config = manager.config();
    config.floopAuthToken = QStringLiteral("tok");
    manager.setConfig(config);
    FakeResponse first = FakeResponse::json(200, floopsPage(0, 30, false));
    // The delay keeps the first answer back long enough for the loading sign to be seen.
    first.delayMs = 300;
    // Two answers are registered for the same route: the first request gets the page of 30 and the
    // second the page of 3.
    platform.on("GET", "/v3/floop", first);
    platform.on("GET", "/v3/floop", FakeResponse::json(200, floopsPage(30, 3, false)));
    LibraryView view(&manager, &library);
    view.resize(385, 560);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton *>("filter.Your Floops"), Qt::LeftButton);
    QTRY_VERIFY(view.findChild<QWidget *>("floopsLoading"));
    QTRY_COMPARE(view.findChildren<QWidget *>("floopTile").size(), 30);
    // Showing a full page does not fetch the next one by itself; that takes the scroll below.
    QCOMPARE(platform.requests.size(), 1);
    // The last tile coming into view asks for the next page.
    auto *scroll = view.findChild<QScrollArea *>("floopsScroll");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QTRY_COMPARE(view.findChildren<QWidget *>("floopTile").size(), 33);
    // Requests are counted from 0 and pages from 1, so at(1) is the second request and must ask
    // for page 2.
    QCOMPARE(platform.requests.at(1).query.queryItemValue("page"), QStringLiteral("2"));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // Time for an unwanted third request to arrive before the count is checked.
    QTest::qWait(100);
    QCOMPARE(platform.requests.size(), 2); // a short page ended the list
}

// Supplies main() with the application object that widgets need. The moc output is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestLibraryView)
#include "tst_library_view.moc"
