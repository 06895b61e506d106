/*
 * Shows the saved recordings as a filtered list of cards, with a separate section for the user's
 * floops. setFilter decides which of the two is visible and fills it; later changes come from the
 * library's signals, which lead to rebuildList or to the delete confirmation. rebuildList hands
 * the list the recordings and the one unfolded ID, and the list gets its cards through the
 * makeCard hook, so recordingCard holds no state of its own. Thumbnails arrive later from the
 * picture caches and replace an emoji. Deleting goes through the library: a card asks, the library
 * raises its flag, and refreshDeleteAlert follows that flag.
 */
#include "LibraryView.h"

#include "FilmStills.h"

#include "NimboSpinner.h"

#include "NimboElidedLabel.h"
#include "NimboLibrary.h"
#include "PictureCache.h"
#include "RecordingList.h"
#include "ShellStyle.h"
#include "Theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
constexpr int revealTimeoutMs = 5000; // the file manager's answer

QPushButton *plainBarButton(QWidget *parent, const QString &name)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    return b;
}

// Every card draws the same few symbols and emoji: each is drawn once.
QPixmap cachedSymbol(const QString &name, int px, const QColor &color)
{
    static QHash<QString, QPixmap> drawn;
    // Size and colour belong in the key because they change the pixels: the folder symbol at 10
    // and at 11 must not share an entry. Entries stay for the whole run, which suits the few
    // combinations used here.
    const QString key = name + QLatin1Char('/') + QString::number(px) + QLatin1Char('/') + QString::number(color.rgba());
    auto it = drawn.constFind(key);
    if (it == drawn.cend())
        it = drawn.insert(key, ShellStyle::symbol(name, px, color));
    return *it;
}

QPixmap cachedGreyEmoji(const QString &emoji, int px, double brighten)
{
    static QHash<QString, QPixmap> drawn;
    // QString::number writes six significant digits by default, so 0.3 becomes "0.3" in the key.
    // Values that differ beyond that would share a picture.
    const QString key = emoji + QLatin1Char('/') + QString::number(px) + QLatin1Char('/') + QString::number(brighten);
    auto it = drawn.constFind(key);
    if (it == drawn.cend())
        it = drawn.insert(key, ShellStyle::greyEmoji(emoji, px, brighten));
    return *it;
}

// A card's icon button; its look comes from the list's style sheet.
QPushButton *symbolButton(QWidget *parent, const QString &name, const QString &symbol, int px, const QColor &color)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(cachedSymbol(symbol, px, color));
    b->setIconSize(QSize(px, px));
    // The button is 8 larger than its symbol, so a 9 pixel symbol gets a 17 by 17 area to click.
    b->setFixedSize(px + 8, px + 8);
    return b;
}

// A card's text; its colour comes from the list's style sheet.
QLabel *cardLabel(const QString &text, const QFont &font, const QString &name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setFont(font);
    // Transcripts pass through here. The default format would guess, and show text that looks like
    // HTML as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Thumbnails are decoded at the size they are drawn: 40 points on a 2x pixmap.
constexpr int thumbnailPixels = 80;

// The decoded thumbnail with its rounded corners.
QPixmap roundedThumbnail(const QImage &img)
{
    const int side = thumbnailPixels;
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // Drawn in real pixels: a radius of 20 on the 80 pixel side is 10 points at ratio 2, the same
    // as the border-radius of #recordingThumbnail in the list's style sheet.
    clip.addRoundedRect(QRectF(0, 0, side, side), 20, 20);
    p.setClipPath(clip);
    p.drawImage(QRect(0, 0, side, side), img);
    p.end();
    // Set after painting. With the ratio set earlier, the painter would work in points and the 80
    // by 80 drawing would be twice too large for the pixmap.
    out.setDevicePixelRatio(2.0);
    return out;
}

// Shows the picture `pictures` (the picture cache, or the films' own) holds
// or decodes for `key` on the card's thumbnail once it is there.
template <typename Pictures> void showWhenDecoded(QLabel *thumb, Pictures &pictures, const QString &key)
{
    const auto show = [thumb](const QImage &image) {
        thumb->setPixmap(roundedThumbnail(image));
        thumb->setProperty("hasImage", true);
        // An invalid QVariant removes the dynamic property, so "emoji" is present only while the
        // emoji is what the thumbnail shows.
        thumb->setProperty("emoji", QVariant());
    };
    // A picture already held is shown at once, without a round trip through the signal. This is
    // the usual case when a card is made again after a rebuild.
    const QImage held = pictures.picture(key);
    if (!held.isNull()) {
        show(held);
        return;
    }
    // Neither held nor loading means there is nothing to wait for, for example a film whose
    // decoding failed earlier, so the emoji stays. FilmStills posts its result to its own thread's
    // event queue, so it can't arrive between this check and the connect below.
    if (!pictures.isLoading(key))
        return;
    thumb->setProperty("loading", true);
    // The thumbnail is the context object, so the connection ends with the card and the captured
    // pointer is not used after it. finished is sent for any picture, hence the comparison of
    // keys; two cards waiting for the same key are both served.
    QObject::connect(&pictures, &Pictures::finished, thumb, [thumb, key, show, &pictures](const QString &done, bool ok) {
        if (done != key)
            return;
        thumb->setProperty("loading", false);
        if (ok)
            show(pictures.picture(key));
    });
}
} // namespace

QColor LibraryView::T::card() { static const QColor c = Theme::rgb(18, 18, 22); return c; }
QColor LibraryView::T::paper() { static const QColor c = Theme::rgb(244, 241, 234); return c; }
QColor LibraryView::T::muted() { static const QColor c = Theme::rgb(140, 136, 130); return c; }
QColor LibraryView::T::purple() { static const QColor c = Theme::rgb(138, 125, 255); return c; }

// These texts are more than captions. filterFromRaw matches against them, and the tabs use them
// for their object names and for the "filter" property that marks the current tab, so a changed
// wording changes those too.
QString LibraryView::label(Filter filter)
{
    switch (filter) {
    case Filter::all:
        return QStringLiteral("All");
    case Filter::nimbos:
        return QStringLiteral("Nimbos");
    case Filter::calls:
        return QStringLiteral("Calls");
    case Filter::floops:
        return QStringLiteral("Your Floops");
    }
    return {};
}

// The match is exact, including case: "Calls" gives the calls filter, "calls" gives nullopt.
std::optional<LibraryView::Filter> LibraryView::filterFromRaw(const QString &raw)
{
    for (Filter f : allFilters())
        if (label(f) == raw)
            return f;
    return std::nullopt;
}

// Sorts by words in the file name, with case respected. A recording can fall under two filters:
// "Nimbo Call 3" is listed under both nimbos and calls, while "recall" is listed under neither.
// The order of the input is kept.
QList<Recording> LibraryView::filterRecordings(const QList<Recording> &recordings, Filter filter)
{
    if (filter == Filter::all)
        return recordings; // shared, not copied
    QList<Recording> out;
    for (const Recording &r : recordings) {
        const QString &t = r.filename;
        bool admitted = false;
        switch (filter) {
        case Filter::all:
            admitted = true;
            break;
        case Filter::nimbos:
            admitted = t.contains(QLatin1String("Nimbo"));
            break;
        case Filter::calls:
            admitted = t.contains(QLatin1String("Call")) || t.contains(QLatin1String("Room"));
            break;
        // Recordings never belong to this tab: its content comes from the floops section, so the
        // result is an empty list.
        case Filter::floops:
            break;
        }
        if (admitted)
            out.append(r);
    }
    return out;
}

// The order of the tests matters where a name holds several words: "Nimbo Call 3" gets the agent's
// emoji, not the telephone. A name with none of them gets the general motif.
QString LibraryView::typeIcon(const QString &title)
{
    if (title.contains(QLatin1String("Nimbo")))
        return ShellStyle::agentEmoji();
    if (title.contains(QLatin1String("Call")))
        return QStringLiteral("\U0001F4DE");
    if (title.contains(QLatin1String("Room")))
        return QStringLiteral("\U0001F465");
    return ShellStyle::motifEmoji();
}

LibraryView::LibraryView(NimboManager *nimboManager, NimboLibrary *library, QWidget *parent)
    : QWidget(parent)
    , m_nimboManager(nimboManager)
    , m_library(library)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(buildHeader());
    page->addWidget(buildFilterRow());

    m_listScroll = new QScrollArea(this);
    m_listScroll->setObjectName(QStringLiteral("recordingsScroll"));
    m_listScroll->setWidgetResizable(true);
    m_listScroll->setFrameShape(QFrame::NoFrame);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    m_listScroll->viewport()->setAutoFillBackground(false);
    m_list = new RecordingList(m_listScroll);
    // One style sheet for every card: a sheet set on each card and label would
    // be parsed and matched again for each card that scrolls into view.
    m_list->setStyleSheet(
        QStringLiteral("#recordingCard{background:%1;border-radius:14px;}"
                       "#recordingThumbnail{background:%2;border-radius:10px;}"
                       "#recordingCard QPushButton{border:none;background:transparent;}"
                       "QLabel#recordingTitle{color:%3;background:transparent;}"
                       "QLabel#recordingDate{color:%4;background:transparent;}"
                       "QLabel#transcriptMark{color:%5;background:transparent;}"
                       "QLabel#transcript{color:%6;background:transparent;}")
            .arg(ShellStyle::css(T::card()), ShellStyle::css(ShellStyle::alpha(T::paper(), 0.04)),
                 ShellStyle::css(ShellStyle::alpha(T::paper(), 0.9)), ShellStyle::css(ShellStyle::alpha(T::muted(), 0.35)),
                 ShellStyle::css(ShellStyle::alpha(T::muted(), 0.2)), ShellStyle::css(ShellStyle::alpha(T::paper(), 0.6))));
    // Set before the setFilter call at the end of the constructor, which gives the list its first
    // recordings.
    m_list->makeCard = [this](const Recording &r, bool unfolded) { return recordingCard(r, unfolded); };
    page->addWidget(m_listScroll, 1);

    m_floopsSection = buildFloopsSection();
    // The list and this section have the same stretch, but setFilter shows one at a time, so the
    // visible one takes all the height that is left.
    page->addWidget(m_floopsSection, 1);

    // Does nothing until it is replaced from outside. openUrl and revealFile are replaceable
    // hooks, and the fallback below looks up openUrl when it runs, so a later replacement is used.
    openUrl = [](const QUrl &) {};
    // The desktop's file manager shows the file selected; without one the folder opens.
    revealFile = [this](const QString &file, const QString &root) {
        QPointer<LibraryView> self(this);
        auto openRoot = [self, root] {
            if (self && self->openUrl)
                self->openUrl(QUrl::fromLocalFile(root));
        };
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Without a session bus there is no file manager to ask, so the folder is opened straight
        // away.
        if (!bus.isConnected()) {
            openRoot();
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // ShowItems expects file URIs rather than plain paths, so the path is converted first.
        call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
        // The call is asynchronous, so a slow file manager doesn't block the window. A missing
        // service, a refusal and a timeout after 5000 ms all arrive as an error and lead to the
        // folder being opened.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, revealTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, openRoot] {
            if (watcher->isError())
                openRoot();
            // The watcher is still emitting its signal here, so it is deleted later from the event
            // loop instead of directly.
            watcher->deleteLater();
        });
    };

    if (m_library) {
        connect(m_library, &NimboLibrary::recordingsChanged, this, &LibraryView::rebuildList);
        // A first scan that found nothing (or could not list the folder) may change no list.
        connect(m_library, &NimboLibrary::scanFinished, this, [this] {
            // The test is on the filtered list. A scan may find films while the Calls tab has
            // none, and that tab's spinner must still give way to the empty state.
            if (filteredRecordings().isEmpty())
                rebuildList();
        });
        connect(m_library, &NimboLibrary::showDeleteConfirmChanged, this, &LibraryView::refreshDeleteAlert);
    }
    if (m_nimboManager)
        connect(m_nimboManager, &NimboManager::changed, this, &LibraryView::floopsModelChanged);
    // Has to come last: it touches the tabs, the list and the floops section, which must exist by
    // now, and it makes the first fill.
    setFilter(Filter::all);
}

QWidget *LibraryView::buildHeader()
{
    auto *bar = new QWidget(this);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 18, 16, 14);
    row->setSpacing(8);
    row->addWidget(ShellStyle::label(QStringLiteral("library"), ShellStyle::font(22, QFont::Light), T::paper(), bar));
    auto *sparkle = new QLabel(bar);
    sparkle->setPixmap(ShellStyle::symbol(QStringLiteral("sparkle"), 7, ShellStyle::alpha(T::purple(), 0.5)));
    // The picture is centred in what the margin leaves, so 16 at the bottom moves it up by half of
    // that.
    sparkle->setContentsMargins(0, 0, 0, 16); // sits 8 above the line's centre
    row->addWidget(sparkle);
    row->addStretch(1);
    auto *folder = plainBarButton(bar, QStringLiteral("libraryFolderButton"));
    folder->setFixedSize(28, 28);
    folder->setIcon(ShellStyle::symbol(QStringLiteral("folder"), 11, ShellStyle::alpha(T::muted(), 0.5)));
    folder->setIconSize(QSize(11, 11));
    folder->setStyleSheet(QStringLiteral("QPushButton{border:none;border-radius:14px;background:%1;}")
                              .arg(ShellStyle::css(ShellStyle::alpha(T::paper(), 0.04))));
    connect(folder, &QPushButton::clicked, this, [this] {
        // Without a library the default root is opened, so the button works in that case too.
        if (openUrl)
            openUrl(QUrl::fromLocalFile(m_library ? m_library->root() : NimboLibrary::floopRoot()));
    });
    row->addWidget(folder);
    return bar;
}

QWidget *LibraryView::buildFilterRow()
{
    auto *bar = new QWidget(this);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 8);
    row->setSpacing(0);
    for (Filter f : allFilters()) {
        auto *tab = new QPushButton(label(f), bar);
        tab->setObjectName(QStringLiteral("filter.") + label(f));
        tab->setCursor(Qt::PointingHandCursor);
        // refreshFilterTabs compares this property with the current filter's label to find the tab
        // to highlight.
        tab->setProperty("filter", label(f));
        connect(tab, &QPushButton::clicked, this, [this, f] { setFilter(f); });
        row->addWidget(tab);
        m_filterTabs.append(tab);
    }
    row->addStretch(1);
    return bar;
}

void LibraryView::refreshFilterTabs()
{
    for (QPushButton *tab : std::as_const(m_filterTabs)) {
        const bool current = tab->property("filter").toString() == label(m_filter);
        tab->setFont(ShellStyle::font(11, current ? QFont::DemiBold : QFont::Medium));
        tab->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:8px;"
                                          "padding:6px 14px;}")
                               .arg(ShellStyle::css(current ? T::paper() : ShellStyle::alpha(T::muted(), 0.4)),
                                    ShellStyle::css(current ? ShellStyle::alpha(T::purple(), 0.12)
                                                            : QColor(Qt::transparent))));
        tab->setChecked(current);
        tab->setProperty("current", current);
    }
}

// m_filter is set first because the tabs and both rebuilds read it. Only the part that becomes
// visible is rebuilt; the other is rebuilt when its tab is chosen, so it may be out of date while
// hidden.
void LibraryView::setFilter(Filter filter)
{
    m_filter = filter;
    refreshFilterTabs();
    const bool floops = filter == Filter::floops;
    m_listScroll->setVisible(!floops);
    m_floopsSection->setVisible(floops);
    if (floops)
        rebuildFloops();
    else
        rebuildList();
}

QList<Recording> LibraryView::filteredRecordings() const
{
    return m_library ? filterRecordings(m_library->recordings(), m_filter) : QList<Recording>();
}

// There is a single unfolded ID, so opening one card folds the one open before. With "a" open, a
// click on "b" leaves just "b" open, and a second click on "b" leaves none.
void LibraryView::toggleExpanded(const QString &id)
{
    if (m_expandedId == id)
        m_expandedId.reset();
    else
        m_expandedId = id;
    rebuildList();
}

// The library is asked to load at every show, so files added meanwhile can turn up. Floops are
// fetched only while there are none, which means a user without floops causes a new request each
// time.
void LibraryView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_library)
        m_library->loadRecordings();
    if (m_nimboManager && m_nimboManager->userFloops().isEmpty())
        m_nimboManager->fetchUserFloops();
}

void LibraryView::rebuildList()
{
    // Library changes that come while the floops tab is open are skipped here. Nothing is lost,
    // since setFilter rebuilds the list on the way back.
    if (m_filter == Filter::floops)
        return;
    const QList<Recording> recordings = filteredRecordings();
    // Until the first scan has ended the folder's contents are unknown: no
    // "No recordings yet", but a sign that they are being looked for.
    const bool known = !m_library || m_library->hasScanned();
    // With recordings there is no placeholder. Without them it is the spinner before the first
    // scan has ended and the empty state after it. A missing library counts as known, as no scan
    // will ever end.
    m_list->setEmptyWidget(!recordings.isEmpty() ? nullptr : known ? emptyState() : loadingState());
    m_list->setRecordings(recordings, m_expandedId);
}

QWidget *LibraryView::loadingState()
{
    // Made without a parent, like the empty state, because it is handed to the list through
    // setEmptyWidget.
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("libraryLoading"));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 60, 0, 0);
    col->setSpacing(10);
    col->addWidget(new NimboSpinner(T::purple(), 18, box), 0, Qt::AlignHCenter);
    auto *text = ShellStyle::label(QStringLiteral("Loading recordings..."), ShellStyle::font(11),
                                   ShellStyle::alpha(T::muted(), 0.5), box);
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    return box;
}

QWidget *LibraryView::emptyState()
{
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("emptyState"));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addSpacing(60 - 8);
    // Follows typeIcon, so an empty tab shows the same emoji that its cards would have.
    QString emoji = ShellStyle::motifEmoji();
    if (m_filter == Filter::nimbos)
        emoji = ShellStyle::agentEmoji();
    else if (m_filter == Filter::calls)
        emoji = QStringLiteral("\U0001F4DE");
    auto *icon = new QLabel(box);
    icon->setObjectName(QStringLiteral("emptyEmoji"));
    icon->setProperty("emoji", emoji);
    icon->setPixmap(ShellStyle::greyEmoji(emoji, 24, 0.4));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    // The filter's label goes into the sentence in lower case: "No nimbos yet", "No calls yet".
    // The filter for everything needs wording of its own, as "No all yet" would make no sense.
    const QString headline = m_filter == Filter::all
                                 ? QStringLiteral("No recordings yet")
                                 : QStringLiteral("No ") + label(m_filter).toLower() + QStringLiteral(" yet");
    auto *h = ShellStyle::label(headline, ShellStyle::font(12), ShellStyle::alpha(T::muted(), 0.5), box);
    h->setObjectName(QStringLiteral("emptyHeadline"));
    h->setAlignment(Qt::AlignCenter);
    col->addWidget(h);
    auto *line = ShellStyle::label(QStringLiteral("Quick Floop recordings and calls are saved here"),
                                   ShellStyle::font(10), ShellStyle::alpha(T::muted(), 0.3), box);
    line->setAlignment(Qt::AlignCenter);
    col->addWidget(line);
    return box;
}

// Builds one card: a row with thumbnail, title, details and buttons, and below it the transcript
// when unfolded. The click handlers hold copies of the ID or of the recording, so they don't
// depend on the library's list, which may have changed by the time of the click.
QWidget *LibraryView::recordingCard(const Recording &recording, bool unfolded)
{
    // Made inside the list, so it is styled once, under the list's sheet.
    auto *card = new QWidget(m_list);
    // An explicit hide keeps the card out of sight even when its parent is shown, until show is
    // called on it.
    card->hide();
    card->setObjectName(QStringLiteral("recordingCard"));
    card->setProperty("recordingId", recording.id);
    card->setAttribute(Qt::WA_StyledBackground);
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    auto *thumb = new QLabel(card);
    thumb->setObjectName(QStringLiteral("recordingThumbnail"));
    thumb->setFixedSize(40, 40);
    thumb->setAlignment(Qt::AlignCenter);
    const QString icon = typeIcon(recording.filename);
    // The emoji has to be set before the picture is asked for. A picture already in the cache is
    // put on the label at once, and the emoji would cover it if it came second.
    auto showEmoji = [thumb, icon] {
        thumb->setPixmap(cachedGreyEmoji(icon, 16, 0.3));
        thumb->setProperty("emoji", icon);
    };
    // The picture is decoded off the GUI thread; the emoji holds its place meanwhile.
    showEmoji();
    const QSize size(thumbnailPixels, thumbnailPixels);
    // A thumbnail file beside the recording comes first, then the film's own first frame. A sound
    // has neither and keeps its emoji. The recording's ID is used as the film's path here.
    if (recording.thumbnailURL) {
        PictureCache &cache = PictureCache::shared();
        showWhenDecoded(thumb, cache, cache.load(recording.thumbnailURL->toLocalFile(), size));
    } else if (FilmStills::isFilm(recording.id)) {
        // A film with no picture beside it shows its own first one.
        FilmStills &stills = FilmStills::shared();
        showWhenDecoded(thumb, stills, stills.load(recording.id, size));
    }
    row->addWidget(thumb);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    // A long title ends in an ellipsis rather than being cut off.
    auto *title = new NimboElidedLabel(recording.filename, card);
    title->setFont(ShellStyle::font(11, QFont::Medium));
    title->setObjectName(QStringLiteral("recordingTitle"));
    // The ignored width policy keeps a long title from asking for its full width. Otherwise it
    // would push the buttons out of the card, and the list has no horizontal scroll bar to reach
    // them.
    title->setMinimumWidth(1);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(title);
    auto *detail = new QHBoxLayout;
    detail->setSpacing(4);
    detail->addWidget(cardLabel(QLocale().toString(recording.date, QLocale::ShortFormat), ShellStyle::font(9),
                                QStringLiteral("recordingDate"), card));
    // Made again from what a save cut off by the program's end left.
    if (recording.recovered)
        detail->addWidget(cardLabel(QStringLiteral("\u2022 Recovered"), ShellStyle::font(9),
                                    QStringLiteral("recoveredMark"), card));
    if (recording.transcriptURL) {
        detail->addWidget(cardLabel(QStringLiteral("\u2022"), ShellStyle::font(9), QStringLiteral("transcriptMark"), card));
        auto *quote = new QLabel(card);
        quote->setPixmap(cachedSymbol(QStringLiteral("text.quote"), 9, ShellStyle::alpha(T::purple(), 0.4)));
        detail->addWidget(quote);
    }
    detail->addStretch(1);
    texts->addLayout(detail);
    row->addLayout(texts, 1);

    const QString id = recording.id;
    // A card without a transcript has nothing to unfold, so it gets no arrow. The click changes
    // only the stored ID; the arrow turns when the card is made again by the rebuild.
    if (recording.transcriptURL) {
        auto *unfold = symbolButton(card, QStringLiteral("unfold"), unfolded ? QStringLiteral("chevron.up")
                                                                             : QStringLiteral("chevron.down"),
                                    9, ShellStyle::alpha(T::muted(), 0.3));
        connect(unfold, &QPushButton::clicked, this, [this, id] { toggleExpanded(id); });
        row->addWidget(unfold);
    }
    auto *revealButton = symbolButton(card, QStringLiteral("reveal"), QStringLiteral("folder"), 10,
                                      ShellStyle::alpha(T::muted(), 0.3));
    connect(revealButton, &QPushButton::clicked, this, [this, recording] { reveal(recording); });
    row->addWidget(revealButton);
    auto *trash = symbolButton(card, QStringLiteral("delete"), QStringLiteral("trash"), 9,
                               ShellStyle::alpha(T::muted(), 0.2));
    // This only asks. The library raises its confirmation flag, whose signal brings up the alert,
    // and the deletion waits for the Delete button there.
    connect(trash, &QPushButton::clicked, this, [this, recording] {
        if (m_library)
            m_library->requestDelete(recording);
    });
    row->addWidget(trash);
    col->addLayout(row);

    if (unfolded) {
        // The text is fetched just for the unfolded card, not for each one in the list. If it
        // can't be had, the card stays as tall as a folded one.
        if (const auto text = recording.transcript()) {
            auto *t = cardLabel(*text, ShellStyle::font(10), QStringLiteral("transcript"), card);
            t->setWordWrap(true);
            // Lines the text up under the title: 14 for the row's margin, then 52 for the 40 wide
            // thumbnail and the spacing of 12 after it.
            t->setContentsMargins(14 + 52, 0, 14, 12);
            col->addWidget(t);
        }
    }
    return card;
}

// The root is the directory that holds the recording's entry. For a recording with its own folder
// "/f/Call 1" that is "/f", one level above the folder; for a single file "/f/a.mp4" it is "/f" as
// well. revealFile opens it when the file itself can't be shown selected.
void LibraryView::reveal(const Recording &recording)
{
    const QString file = recording.url.toLocalFile();
    const QString root = recording.folderURL ? QFileInfo(recording.folderURL->toLocalFile()).absolutePath()
                                             : QFileInfo(file).absolutePath();
    if (revealFile)
        revealFile(file, root);
}

// The alert lies over the page and is in no layout, so its size has to be kept equal to the view's
// by hand.
void LibraryView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_deleteAlert)
        m_deleteAlert->setGeometry(rect());
}

// The confirmation is part of the popup (a dimmed layer over the library with a
// card in the popup's style), not a window of its own: a separate window would
// take the focus and close the popup.
void LibraryView::refreshDeleteAlert()
{
    // Brings the alert in line with the library's flag, whichever way it changed. A repeated
    // signal has no effect: a lowered flag with no alert does nothing, and a raised one with the
    // alert already up leaves it there.
    if (!m_library)
        return;
    if (!m_library->showDeleteConfirm()) {
        if (m_deleteAlert) {
            // Hidden at once but deleted later, because this can run from a click on one of the
            // alert's own buttons, and that button must outlive its signal. Clearing the pointer
            // lets the next request build a new alert and keeps resizeEvent off the old one.
            m_deleteAlert->hide();
            m_deleteAlert->deleteLater();
            m_deleteAlert = nullptr;
        }
        return;
    }
    if (m_deleteAlert)
        return;
    auto *alert = new QWidget(this);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    alert->setAttribute(Qt::WA_StyledBackground);
    // The dimming is bound to the alert's ID, so the card and buttons inside don't take on the
    // dark background.
    alert->setStyleSheet(QStringLiteral("#deleteAlert{background:%1;}").arg(ShellStyle::css(ShellStyle::alpha(Qt::black, 0.55))));
    auto *outer = new QVBoxLayout(alert);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto *card = new QWidget(alert);
    card->setObjectName(QStringLiteral("deleteCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#deleteCard{background:%1;border:1px solid %2;border-radius:14px;}")
                            .arg(ShellStyle::css(T::card()), ShellStyle::css(ShellStyle::alpha(T::paper(), 0.08))));
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(18, 16, 18, 16);
    col->setSpacing(6);
    auto *title = ShellStyle::label(QStringLiteral("Delete recording?"), ShellStyle::font(13, QFont::DemiBold),
                                    ShellStyle::alpha(T::paper(), 0.95), card);
    title->setObjectName(QStringLiteral("deleteTitle"));
    title->setWordWrap(true);
    col->addWidget(title);
    // A call film's card stands for its sound too: the sound goes with it, and the alert says so.
    const std::optional<Recording> &pending = m_library->pendingDelete();
    const QString sure = QStringLiteral("Are you sure? This can't be undone.");
    auto *message = ShellStyle::label(pending && pending->soundURL
                                          ? QStringLiteral("The film and its sound (audio.wav) will be deleted. ") + sure
                                          : sure,
                                      ShellStyle::font(11), ShellStyle::alpha(T::muted(), 0.8), card);
    message->setObjectName(QStringLiteral("deleteMessage"));
    message->setWordWrap(true);
    col->addWidget(message);
    col->addSpacing(8);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto makeButton = [card](const QString &text, const QString &name, const QColor &fg, const QColor &bg) {
        auto *b = new QPushButton(text, card);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(ShellStyle::font(11, QFont::DemiBold));
        b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:8px;padding:7px 16px;}")
                             .arg(ShellStyle::css(fg), ShellStyle::css(bg)));
        return b;
    };
    QPushButton *cancel = makeButton(QStringLiteral("Cancel"), QStringLiteral("deleteCancel"), T::paper(),
                                     ShellStyle::alpha(T::paper(), 0.08));
    QPushButton *del = makeButton(QStringLiteral("Delete"), QStringLiteral("deleteConfirm"), Qt::white,
                                  Theme::rgb(220, 60, 60));
    cancel->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(del);
    col->addLayout(buttons);
    outer->addWidget(card);
    outer->addStretch(1);
    // Neither button closes the alert itself. The library is told the answer, and the alert goes
    // when its flag changes, so the view can't disagree with the library about whether a deletion
    // is pending.
    connect(del, &QPushButton::clicked, this, [this] {
        if (m_library)
            m_library->confirmDelete();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_library)
            m_library->cancelDelete();
    });
    m_deleteAlert = alert;
    // A child made after its parent is on screen stays hidden until it is shown, and raise puts it
    // above the list and the header.
    alert->setGeometry(rect());
    alert->show();
    alert->raise();
    // The focus starts on Cancel, so a space bar pressed by habit backs out instead of deleting.
    cancel->setFocus();
}
