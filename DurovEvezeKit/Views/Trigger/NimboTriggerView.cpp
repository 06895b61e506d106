/*
 * Lets the user pick one of their recent clips, add optional instructions and hand both to the
 * manager as a run. Three screens are built side by side, and showCurrentScreen derives the
 * visible one from m_triggered and m_selectedFloop, so code that changes either must call it
 * afterwards. The list follows the manager: showing the view or turning a page requests data, and
 * the manager's changed signal leads to refresh, which redraws rows and pager when they differ
 * from what was last drawn. The prompt screen is built anew for each selection, with its text
 * mirrored in m_extraPrompt.
 */
#include "NimboTriggerView.h"

#include "DekClampedText.h"

#include "Endpoints.h"
#include "NimboDispatch.h"
#include "NimboElidedLabel.h"
#include "NimboEmoji.h"
#include "NimboPalette.h"
#include "NimboSpinner.h"
#include "NimboThumbnail.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {
// The trigger view's palette.
struct T {
    static QColor bg() { return NimboPalette::rgb(7, 7, 7); }
    static QColor paper() { return NimboPalette::rgb(244, 241, 234); }
    static QColor muted() { return NimboPalette::rgb(184, 177, 167); }
    static QColor blue() { return NimboPalette::rgb(74, 133, 255); }
};

QColor paper(double opacity) { return NimboPalette::alpha(T::paper(), opacity); }
QColor blue(double opacity) { return NimboPalette::alpha(T::blue(), opacity); }
QString css(const QColor &c) { return NimboPalette::css(c); }

using Design = NimboPalette::Design;
QFont textFont(double pt, QFont::Weight w = QFont::Normal, Design d = Design::Default, double spacing = 0)
{
    return NimboPalette::font(pt, w, d, spacing);
}

QLabel *text(const QString &s, const QFont &f, const QColor &c, Qt::Alignment a = Qt::AlignLeft | Qt::AlignVCenter,
             bool wrap = false)
{
    return NimboPalette::label(s, f, c, nullptr, a, wrap);
}

// Wrapping text cut to at most `lines` lines of `width`, the last one ending in an ellipsis when cut.
QString fitLines(const QString &s, const QFont &f, int width, int lines)
{
    // Lays the text out line by line until the last permitted line, then checks whether that line
    // reaches the end of the text. Text that fits is returned untouched; otherwise the whole lines
    // are kept and the remainder is elided into one. The caller must draw with the same font and
    // width, or the label will break the lines elsewhere. Expects lines to be at least 1.
    QTextLayout layout(s, f);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList kept;
    int lastStart = 0;
    bool cut = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // A line has no length until it is given a width, so this must come before textStart and
        // textLength are used to slice the text.
        line.setLineWidth(width);
        // With lines at 4, this is reached once three whole lines are kept. If the fourth starts
        // at 150 and takes 48 of 300 characters, 198 is short of 300 and the text counts as cut.
        if (kept.size() == lines - 1) {
            lastStart = line.textStart();
            cut = line.textStart() + line.textLength() < s.size();
            kept << s.mid(line.textStart());
            break;
        }
        kept << s.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (!cut)
        return s;
    kept.removeLast();
    // Elides everything from the start of the last line, not just the part that fitted, so the
    // ellipsis falls at the full width. simplified turns line breaks in the remainder into spaces,
    // keeping it to one line.
    const QString last = QFontMetrics(f).elidedText(s.mid(lastStart).simplified(), Qt::ElideRight, width);
    // The kept lines are joined without separators because each slice still carries its own
    // trailing space; the label wraps them again.
    return kept.join(QString()) + last;
}

// Handles widgets placed directly in the layout, which is all that the row list and the pager put
// there.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden now because deleteLater waits for the event loop, and the old widgets would
            // otherwise show under the new ones. Deleting at once is not an option: a page
            // button's own click leads here through goToPage and rebuildPager.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

QScrollArea *verticalScroll(QWidget *content)
{
    auto *scroll = new QScrollArea;
    // The content is resized to the viewport, so with the horizontal bar switched off the rows
    // have to fit the view's width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"
                                         "QScrollBar:vertical { width: 6px; background: transparent; margin: 0px; }"
                                         "QScrollBar::handle:vertical { background: %1; border-radius: 3px;"
                                         " min-height: 24px; }"
                                         "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                                         "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {"
                                         " background: transparent; }")
                              .arg(css(paper(0.15))));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    // setWidget gives the content a fill of its own; the view's background shows through instead.
    content->setAutoFillBackground(false);
    return scroll;
}

// A plain button: no bezel, the label drawn as given.
QString plainButtonCss(const QString &extra = {})
{
    // The extra text goes inside the braces and must be complete declarations, each with its
    // semicolon.
    return QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; %1 }").arg(extra);
}
} // namespace

// The order matters: header creates m_title, and floopListView creates the rows, the loading block
// and the pager buttons, all of which refresh and showCurrentScreen use without checking.
NimboTriggerView::NimboTriggerView(NimboManager *nimboManager, std::function<void()> onBackAction, QWidget *parent)
    : QWidget(parent), onBack(std::move(onBackAction)), m_manager(nimboManager)
{
    setObjectName(QStringLiteral("nimboTriggerView"));
    setFixedWidth(viewWidth);
    openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(header());
    m_listScroll = verticalScroll(floopListView());
    m_listScroll->setObjectName(QStringLiteral("floopList"));
    v->addWidget(m_listScroll, 1);
    // An empty placeholder until selectFloop puts a real prompt screen in.
    m_promptScroll = verticalScroll(new QWidget);
    m_promptScroll->setObjectName(QStringLiteral("promptScroll"));
    v->addWidget(m_promptScroll, 1);
    m_sent = triggeredView();
    v->addWidget(m_sent, 1);

    if (m_manager)
        connect(m_manager, &NimboManager::changed, this, &NimboTriggerView::refresh);
    // Draws what the manager already holds, as the changed signal covers later updates alone.
    // Without a manager this leaves an empty list with the loading block.
    refresh();
    showCurrentScreen();
}

// ---- Pure helpers ----

QString NimboTriggerView::formatTime(const QString &isoText)
{
    // Takes the current time in UTC and leaves the work to the overload below, which accepts any
    // moment as now and so gives repeatable results.
    return formatTime(isoText, QDateTime::currentDateTimeUtc());
}

QString NimboTriggerView::formatTime(const QString &isoText, const QDateTime &now)
{
    // The same reading and units as a wish's age.
    NimboDispatch stamp;
    // Just the creation time is filled in, as a carrier for timeAgo; the temporary object goes
    // nowhere else.
    stamp.createdAt = isoText;
    return stamp.timeAgo(now);
}

// Counts user-visible characters rather than code units, so an emoji or an accented letter built
// from several units is not split by the cut.
QString NimboTriggerView::transcriptPreview(const QString &transcript)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, transcript);
    int count = 0;
    qsizetype cut = -1;
    while (graphemes.toNextBoundary() != -1) {
        if (++count == previewLength) {
            cut = graphemes.position();
            break;
        }
    }
    // A negative cut means the text ran out before the limit. A cut at the very end means it has
    // exactly previewLength characters, and dots would then promise more text than there is.
    if (cut < 0 || cut >= transcript.size())
        return transcript;
    return transcript.left(cut) + QStringLiteral("...");
}

// The total number of pages is not known; a full page is taken as a sign that more follow. On page
// 1 a full page gives 1 2 3 and a short one just 1. Page 4 when full gives 1 2 3 4 5 and an
// ellipsis, and page 7 when full gives 1, ellipsis, 6 7 8, ellipsis.
QList<int> NimboTriggerView::pageNumbers(qint64 currentPage, bool pageIsFull)
{
    // The upper bound keeps both the conversion to int and the additions below from overflowing.
    const int c = int(std::clamp<qint64>(currentPage, 1, 1 << 30));
    const int last = pageIsFull ? c + 2 : c;
    QList<int> pages;
    if (c <= 4) {
        for (int p = 1; p <= std::min(last, 5); ++p)
            pages << p;
        // Reached from page 4 with a full page, where last is 6; from pages 1 to 3 it is at most
        // 5.
        if (last >= 6)
            pages << ellipsis;
    } else {
        pages << 1 << ellipsis << c - 1 << c << c + 1;
        if (pageIsFull)
            pages << ellipsis;
    }
    return pages;
}

// Gives no address for an empty id, a malformed result or a scheme other than http and https, so
// callers have one thing to check. Percent-encoding turns an id such as a/b?c into a%2Fb%3Fc,
// which cannot add path segments or a query.
std::optional<QUrl> NimboTriggerView::watchPageURL(const QString &clipId)
{
    if (clipId.isEmpty())
        return std::nullopt;
    // The id is outside input: it stays one path segment.
    const QUrl url(Endpoints::current().platformWeb + QStringLiteral("/watch/")
                       + QString::fromLatin1(QUrl::toPercentEncoding(clipId)),
                   QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    return url;
}

void NimboTriggerView::openWatchPage(const QString &clipId)
{
    // openURL can be replaced, and calling an empty std::function throws, so it is checked along
    // with the address.
    if (const auto url = watchPageURL(clipId); url && openURL)
        openURL(*url);
}

// ---- Frame ----

void NimboTriggerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The scroll areas and plain buttons are transparent, so this fill is the background seen
    // behind them.
    p.fillRect(rect(), T::bg());
}

void NimboTriggerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each time the view comes on screen it asks for the first page again.
    if (!event->spontaneous() && m_manager)
        m_manager->fetchRecentFloops(1);
}

// The conditions leave exactly one screen visible. m_triggered outranks the selection because
// runNimbo keeps the selected floop while the sent screen is up.
void NimboTriggerView::showCurrentScreen()
{
    m_sent->setVisible(m_triggered);
    m_promptScroll->setVisible(!m_triggered && m_selectedFloop.has_value());
    m_listScroll->setVisible(!m_triggered && !m_selectedFloop.has_value());
    m_title->setText(m_selectedFloop ? QStringLiteral("add a prompt") : QStringLiteral("your floops"));
}

// Runs on every change the manager announces, related to the list or not. Both calls compare with
// what they last drew, so an unrelated change costs little.
void NimboTriggerView::refresh()
{
    rebuildRows();
    rebuildPager();
}

QWidget *NimboTriggerView::header()
{
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("header"));
    auto *h = new QHBoxLayout(bar);
    h->setContentsMargins(16, 18, 16, 12);
    h->setSpacing(10);
    auto *back = new QPushButton;
    back->setObjectName(QStringLiteral("backButton"));
    back->setCursor(Qt::PointingHandCursor);
    back->setFixedSize(26, 26);
    back->setIcon(NimboPalette::symbol(QStringLiteral("chevron.left"), 11, paper(0.9)));
    back->setIconSize(QSize(11, 11));
    // The radius of 13 is half the button's 26, which makes it a circle.
    back->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 0.5px solid %2; border-radius: 13px; "
                                       "padding: 0px; }")
                            .arg(css(paper(0.06)), css(paper(0.12))));
    connect(back, &QPushButton::clicked, this, &NimboTriggerView::headerBack);
    h->addWidget(back, 0, Qt::AlignVCenter);
    m_title = text(QStringLiteral("your floops"), textFont(22, QFont::Normal, Design::Serif), T::paper());
    m_title->setObjectName(QStringLiteral("titleLabel"));
    h->addWidget(m_title, 0, Qt::AlignVCenter);
    h->addStretch();
    return bar;
}

// Goes back according to the screen that is up: from the sent screen or the prompt to the list,
// and from the list out of the view through onBack.
void NimboTriggerView::headerBack()
{
    if (m_triggered) {
        // The selection is dropped too, so this lands on the list instead of the prompt that has
        // already been sent.
        m_triggered = false;
        m_selectedFloop.reset();
        m_extraPrompt.clear();
        showCurrentScreen();
        return;
    }
    if (!m_selectedFloop) {
        if (onBack)
            onBack();
        return;
    }
    // The typed instructions go with the selection; otherwise they would reappear in the prompt
    // for the next floop.
    m_selectedFloop.reset();
    m_extraPrompt.clear();
    showCurrentScreen();
}

// ---- List ----

QWidget *NimboTriggerView::floopListView()
{
    auto *list = new QWidget;
    auto *v = new QVBoxLayout(list);
    v->setContentsMargins(0, 0, 0, 16);
    v->setSpacing(6);
    auto *hint = text(QStringLiteral("Tap a floop to run Nimbo on it"), textFont(10), T::muted());
    hint->setObjectName(QStringLiteral("listHint"));
    hint->setContentsMargins(16, 0, 16, 0);
    v->addWidget(hint);
    auto *pager = paginationBar();
    auto *pagerBox = new QWidget;
    auto *pb = new QVBoxLayout(pagerBox);
    pb->setContentsMargins(16, 0, 16, 0);
    pb->addWidget(pager);
    v->addWidget(pagerBox);

    auto *rows = new QWidget;
    // The rows have a box of their own so that rebuildRows can empty this layout without touching
    // the hint, the pager or the loading block around it.
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(6);
    v->addWidget(rows);

    m_loading = new QWidget;
    m_loading->setObjectName(QStringLiteral("loadingBlock"));
    auto *lv = new QVBoxLayout(m_loading);
    lv->setContentsMargins(0, 30, 0, 0);
    lv->setSpacing(10);
    lv->addWidget(new NimboSpinner(T::blue(), 18), 0, Qt::AlignHCenter);
    lv->addWidget(text(QStringLiteral("Loading your floops..."), textFont(10), T::muted(), Qt::AlignHCenter));
    v->addWidget(m_loading);
    // Takes up the spare height, so a short list stays at the top.
    v->addStretch();
    return list;
}

void NimboTriggerView::rebuildRows()
{
    const QList<NimboFloop> floops = m_manager ? m_manager->recentFloops() : QList<NimboFloop>();
    // Skipping an unchanged list avoids rebuilding rows and loading their pictures again on every
    // manager change. m_rowsBuilt forces the first pass: an empty list equals the initial
    // m_shownFloops, and the loading block would not be updated.
    if (m_rowsBuilt && floops == m_shownFloops)
        return;
    m_rowsBuilt = true;
    m_shownFloops = floops;
    clearLayout(m_rows);
    for (const NimboFloop &floop : floops) {
        QWidget *row = floopRow(floop);
        m_rows->addWidget(row);
        // The view may already be on screen, and a child added to a visible parent is not visible
        // straight away.
        row->show();
    }
    // No floops, for whatever reason, reads as still loading.
    m_loading->setVisible(floops.isEmpty());
}

QPushButton *NimboTriggerView::watchButton(const QString &clipId, bool boxed)
{
    auto *button = new QPushButton(QStringLiteral("WATCH"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(textFont(8, QFont::DemiBold, Design::Default, 0.8));
    button->setIcon(NimboPalette::symbol(QStringLiteral("play.fill"), 7, T::blue()));
    button->setIconSize(QSize(7, 7));
    if (boxed)
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 4px;"
                                             " padding: 3px 6px; }")
                                  .arg(css(T::blue()), css(blue(0.1))));
    else
        button->setStyleSheet(plainButtonCss(QStringLiteral("color: %1;").arg(css(T::blue()))));
    // The id is copied into the handler, so the button keeps working after the floop it was made
    // from is gone.
    connect(button, &QPushButton::clicked, this, [this, clipId] { openWatchPage(clipId); });
    return button;
}

// Builds one row: picture, text column and actions. A click on the picture or WATCH opens the web
// page, while a click elsewhere in the row selects the floop.
QWidget *NimboTriggerView::floopRow(const NimboFloop &floop)
{
    // The row is a button; the picture and WATCH buttons inside it take their own clicks.
    auto *row = new QPushButton;
    row->setObjectName(QStringLiteral("floopRow:") + floop.clipId);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(plainButtonCss());
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(10);

    auto *thumbButton = new QPushButton;
    thumbButton->setObjectName(QStringLiteral("thumbnailButton"));
    thumbButton->setFixedSize(44, 58);
    thumbButton->setStyleSheet(plainButtonCss());
    auto *thumb = new NimboThumbnail(QSize(44, 58), 6, paper(0.05), thumbButton);
    thumb->setObjectName(QStringLiteral("thumbnail"));
    thumb->setOverlay(NimboPalette::symbol(QStringLiteral("play.circle.fill"), 16, QColor::fromRgbF(1, 1, 1, 0.8f)));
    thumb->load(floop.thumbnailURL);
    const QString clipId = floop.clipId;
    connect(thumbButton, &QPushButton::clicked, this, [this, clipId] { openWatchPage(clipId); });
    h->addWidget(thumbButton, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(3);
    // Two whole lines at most, the second ending in "…" when the title needs more.
    auto *title = new DekClampedText(floop.title, textFont(10, QFont::Medium), T::paper(), 2);
    title->setObjectName(QStringLiteral("rowTitle"));
    column->addWidget(title);
    if (!floop.transcript.isEmpty()) {
        auto *preview = new NimboElidedLabel(transcriptPreview(floop.transcript));
        preview->setFont(textFont(8));
        NimboPalette::setTextColor(preview, paper(0.35));
        preview->setObjectName(QStringLiteral("rowPreview"));
        column->addWidget(preview);
    }
    auto *meta = new QHBoxLayout;
    meta->setSpacing(4);
    if (floop.hasNimbo) {
        auto *mark = new QLabel(NimboEmoji::agent());
        mark->setObjectName(QStringLiteral("rowNimboMark"));
        mark->setFont(textFont(8));
        mark->setStyleSheet(QStringLiteral("background: transparent;"));
        meta->addWidget(mark);
    }
    auto *time = text(formatTime(floop.postedAt), textFont(8), paper(0.2));
    time->setObjectName(QStringLiteral("rowTime"));
    meta->addWidget(time);
    meta->addStretch();
    column->addLayout(meta);
    auto *columnBox = new QWidget;
    columnBox->setLayout(column);
    column->setContentsMargins(0, 0, 0, 0);
    // Ignoring the width hint stops a long title or preview from widening the row; the column
    // takes what the picture and the actions leave, through its stretch of 1.
    columnBox->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Clicks on the text pass through to the row button beneath, which would otherwise not receive
    // them.
    columnBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    h->addWidget(columnBox, 1);

    auto *actions = new QVBoxLayout;
    actions->setSpacing(4);
    auto *watch = watchButton(clipId, true);
    watch->setObjectName(QStringLiteral("watchButton"));
    actions->addWidget(watch);
    actions->addWidget(NimboPalette::symbolLabel(QStringLiteral("chevron.right"), 8, paper(0.15)), 0, Qt::AlignHCenter);
    h->addLayout(actions);

    // The handler holds its own copy of the floop, so the selection does not depend on the
    // manager's list staying the same.
    connect(row, &QPushButton::clicked, this, [this, floop] { selectFloop(floop); });
    // A push button works out its size from its own text and icon, both absent here, and ignores
    // the layout inside it. Without this minimum the row would collapse and clip its contents.
    row->setMinimumHeight(h->sizeHint().height());
    return row;
}

// Replaces the prompt screen with one for this floop. The old one is taken out first because
// setWidget deletes the widget it replaces on the spot.
void NimboTriggerView::selectFloop(const NimboFloop &floop)
{
    m_selectedFloop = floop;
    // The old screen goes once this click is over.
    if (QWidget *old = m_promptScroll->takeWidget())
        old->deleteLater();
    // This also points m_promptField at the new field, so a pointer to the previous one must not
    // be kept elsewhere.
    auto *content = promptView(floop);
    m_promptScroll->setWidget(content);
    // setWidget switches the fill back on, as in verticalScroll, so it has to be cleared for each
    // new content widget.
    content->setAutoFillBackground(false);
    content->show();
    showCurrentScreen();
}

// ---- Pager ----

QWidget *NimboTriggerView::paginationBar()
{
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("paginationBar"));
    auto *h = new QHBoxLayout(bar);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(4);
    const auto pagerButton = [this](const QString &word, const char *name) {
        auto *b = new QPushButton(word);
        b->setObjectName(QString::fromLatin1(name));
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(textFont(9, QFont::DemiBold, Design::Default, 1.0));
        return b;
    };
    m_pagerBack = pagerButton(QStringLiteral("BACK"), "pagerBack");
    // The page is read at the moment of the click, so these two buttons can outlive every rebuild
    // of the numbers between them.
    connect(m_pagerBack, &QPushButton::clicked, this, [this] { goToPage(m_currentPage - 1); });
    m_pagerNext = pagerButton(QStringLiteral("NEXT"), "pagerNext");
    connect(m_pagerNext, &QPushButton::clicked, this, [this] { goToPage(m_currentPage + 1); });
    h->addWidget(m_pagerBack);
    h->addStretch();
    // Holds just the page numbers and ellipses, which rebuildPager throws away and recreates.
    m_pager = new QHBoxLayout;
    m_pager->setSpacing(4);
    h->addLayout(m_pager);
    h->addStretch();
    h->addWidget(m_pagerNext);
    return bar;
}

namespace {
// The first arg call fills %1 to %3, leaving %4 as the lowest free marker for the inset in the
// second.
QString pagerButtonCss(int insetH)
{
    return QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 4px;"
                          " padding: 6px %4px; }"
                          "QPushButton:disabled { color: %3; background: transparent; }")
        .arg(css(T::blue()), css(blue(0.08)), css(paper(0.12)))
        .arg(insetH);
}
} // namespace

// Redraws the numbers when the current page or its fullness has changed. The style sheets of BACK
// and NEXT are set here as well, because their padding depends on how many entries there are.
void NimboTriggerView::rebuildPager()
{
    // pageSize floops or more count as a full page, which is what enables NEXT; without a manager
    // the page is not full.
    const bool full = m_manager && m_manager->recentFloops().size() >= pageSize;
    const std::pair<qint64, bool> state{m_currentPage, full};
    m_pagerBack->setEnabled(m_currentPage >= 2);
    m_pagerNext->setEnabled(full);
    // The page and the full flag together determine all the entries, so an equal pair means the
    // pager on screen is still right.
    if (m_shownPager == state)
        return;
    m_shownPager = state;
    clearLayout(m_pager);
    const QList<int> entries = pageNumbers(m_currentPage, full);
    // Six entries and both words fill the 280-point view to the edge with this
    // platform's wider fonts: tighten the gaps rather than overflow.
    const bool crowded = entries.size() >= 6;
    m_pager->setSpacing(crowded ? 2 : 4);
    m_pagerBack->setStyleSheet(pagerButtonCss(crowded ? 6 : 8));
    m_pagerNext->setStyleSheet(pagerButtonCss(crowded ? 6 : 8));
    for (const int n : entries) {
        // ellipsis is a marker value in the list, not a page, so it becomes a plain label without
        // a click handler.
        if (n == ellipsis) {
            auto *dots = text(QStringLiteral("..."), textFont(9), paper(0.2), Qt::AlignCenter);
            dots->setObjectName(QStringLiteral("pageEllipsis"));
            dots->setFixedWidth(20);
            m_pager->addWidget(dots);
            dots->show();
            continue;
        }
        const bool current = n == m_currentPage;
        auto *b = new QPushButton(QString::number(n));
        b->setObjectName(QStringLiteral("page:") + QString::number(n));
        b->setCursor(Qt::PointingHandCursor);
        // Fixed at 24 by 24 so that the radius of 12 draws the current page as a filled circle.
        b->setFixedSize(24, 24);
        b->setFont(textFont(10, current ? QFont::Bold : QFont::Normal));
        b->setProperty("current", current);
        b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 12px;"
                                        " padding: 0px; }")
                             .arg(css(current ? T::bg() : paper(0.5)), current ? css(T::paper()) : QStringLiteral("transparent")));
        connect(b, &QPushButton::clicked, this, [this, n] { goToPage(n); });
        m_pager->addWidget(b);
        b->show();
    }
}

// Moves the pager first and then asks for the rows. Pages count from 1, and anything lower is
// ignored.
void NimboTriggerView::goToPage(qint64 page)
{
    if (page < 1)
        return;
    // Until the reply arrives, fullness is still judged from the old rows. Going from a full page
    // 2 to page 3 first draws 1 2 3 4 5; if the new list turns out short, refresh reduces that to
    // 1 2 3.
    m_currentPage = page;
    // The rows stay until the reply replaces them.
    rebuildPager();
    if (m_manager)
        m_manager->fetchRecentFloops(page);
}

// ---- Instructions ----

QWidget *NimboTriggerView::promptView(const NimboFloop &floop)
{
    // Made from scratch for each selection, so the card, the transcript and the run button need no
    // update code.
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("promptView"));
    auto *v = new QVBoxLayout(screen);
    v->setContentsMargins(16, 0, 16, 16);
    v->setSpacing(12);
    // The view's width less the 16 margin on each side, which is the width the transcript is cut
    // for.
    const int innerWidth = viewWidth - 32;

    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("floopCard"));
    card->setStyleSheet(QStringLiteral("#floopCard { background: %1; border: 0.5px solid %2; border-radius: 8px; }")
                            .arg(css(paper(0.03)), css(paper(0.08))));
    auto *ch = new QHBoxLayout(card);
    ch->setContentsMargins(10, 10, 10, 10);
    ch->setSpacing(10);
    // Without a loadable address the card has no picture at all and the title gets the room,
    // unlike the list row, which keeps its slot.
    if (NimboThumbnail::isLoadableAddress(floop.thumbnailURL)) {
        auto *thumb = new NimboThumbnail(QSize(50, 66), 6, paper(0.05));
        thumb->setObjectName(QStringLiteral("cardThumbnail"));
        thumb->load(floop.thumbnailURL);
        ch->addWidget(thumb, 0, Qt::AlignTop);
    }
    auto *cv = new QVBoxLayout;
    cv->setSpacing(2);
    auto *title = new DekClampedText(floop.title, textFont(11, QFont::Medium), T::paper(), 2);
    title->setObjectName(QStringLiteral("cardTitle"));
    // A new policy starts with height-for-width off, and assigning it replaces the title's own.
    // The flag must be set again, or the layout would not ask how tall the title is at the width
    // it gets.
    QSizePolicy titlePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titlePolicy.setHeightForWidth(true);
    title->setSizePolicy(titlePolicy);
    cv->addWidget(title);
    auto *line = new QHBoxLayout;
    auto *creator = text(QStringLiteral("@") + floop.creator, textFont(9), blue(0.6));
    creator->setObjectName(QStringLiteral("cardCreator"));
    line->addWidget(creator);
    line->addStretch();
    auto *watch = watchButton(floop.clipId, false);
    watch->setObjectName(QStringLiteral("cardWatchButton"));
    line->addWidget(watch);
    cv->addLayout(line);
    ch->addLayout(cv, 1);
    // Maximum keeps the card from growing past its contents when the screen has height to spare.
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    v->addWidget(card);

    if (!floop.transcript.isEmpty()) {
        auto *said = new QWidget;
        said->setObjectName(QStringLiteral("whatYouSaid"));
        auto *sv = new QVBoxLayout(said);
        sv->setContentsMargins(0, 0, 0, 0);
        sv->setSpacing(4);
        sv->addWidget(text(QStringLiteral("WHAT YOU SAID"), textFont(8, QFont::DemiBold, Design::Default, 1.4), paper(0.3)));
        const QFont f = textFont(10);
        // The same font and width serve the cutting and the drawing, so the label wraps to the
        // four lines that fitLines measured.
        auto *transcript = text(fitLines(floop.transcript, f, innerWidth, 4), f, paper(0.5),
                                Qt::AlignLeft | Qt::AlignTop, true);
        transcript->setObjectName(QStringLiteral("transcriptText"));
        sv->addWidget(transcript);
        v->addWidget(said);
    }

    auto *instructions = new QVBoxLayout;
    instructions->setSpacing(4);
    instructions->addWidget(
        text(QStringLiteral("ADD INSTRUCTIONS (OPTIONAL)"), textFont(8, QFont::DemiBold, Design::Default, 1.4), paper(0.3)));
    m_promptField = new QLineEdit;
    m_promptField->setObjectName(QStringLiteral("extraPromptField"));
    m_promptField->setPlaceholderText(QStringLiteral("e.g. post it to LinkedIn, make it funny..."));
    m_promptField->setFont(textFont(11));
    // Filled before textChanged is connected, so this does not write back. The ways back to the
    // list clear m_extraPrompt, so the field starts empty for a newly tapped floop.
    m_promptField->setText(m_extraPrompt);
    m_promptField->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 0.5px solid %3;"
                                                " border-radius: 8px; padding: 10px; }")
                                     .arg(css(T::paper()), css(paper(0.04)), css(paper(0.1))));
    // The style sheet colours the typed text; the fainter placeholder colour goes through the
    // palette.
    QPalette pal = m_promptField->palette();
    pal.setColor(QPalette::PlaceholderText, paper(0.3));
    m_promptField->setPalette(pal);
    // runNimbo reads m_extraPrompt and not the field, so each change has to be copied across.
    connect(m_promptField, &QLineEdit::textChanged, this, [this](const QString &t) { m_extraPrompt = t; });
    instructions->addWidget(m_promptField);
    v->addLayout(instructions);

    auto *run = new QPushButton;
    run->setObjectName(QStringLiteral("runNimboButton"));
    run->setCursor(Qt::PointingHandCursor);
    auto *rh = new QHBoxLayout(run);
    rh->setContentsMargins(0, 14, 0, 14);
    rh->setSpacing(6);
    rh->addStretch();
    auto *emoji = text(NimboEmoji::agent(), textFont(14), T::bg());
    rh->addWidget(emoji);
    auto *label = text(QStringLiteral("RUN NIMBO"), textFont(10, QFont::DemiBold, Design::Default, 2.2), T::bg());
    rh->addWidget(label);
    rh->addStretch();
    // The button does not size itself to its inner layout, so the height is taken from there and
    // fixed. Half of it as the radius gives fully round ends: a height of 45 gives 22 by integer
    // division.
    const int height = rh->sizeHint().height();
    run->setFixedHeight(height);
    run->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: %2px; }")
                           .arg(css(T::paper()))
                           .arg(height / 2));
    connect(run, &QPushButton::clicked, this, &NimboTriggerView::runNimbo);
    v->addWidget(run);
    v->addStretch();
    return screen;
}

// Does nothing without a selection, since the clip id comes from there. The sent screen follows
// straight after the call, without waiting for an outcome.
void NimboTriggerView::runNimbo()
{
    if (!m_selectedFloop)
        return;
    if (m_manager)
        m_manager->triggerNimbo(m_selectedFloop->clipId, m_extraPrompt);
    m_triggered = true;
    showCurrentScreen();
}

// ---- Sent ----

QWidget *NimboTriggerView::triggeredView()
{
    // Mentions no particular floop, so the one screen built in the constructor serves every run.
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("triggeredView"));
    auto *v = new QVBoxLayout(screen);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);
    v->addStretch();
    v->addWidget(text(NimboEmoji::agent(), textFont(48), T::paper(), Qt::AlignCenter));
    auto *title = text(QStringLiteral("Wish sent!"), textFont(18, QFont::Normal, Design::Serif), T::paper(), Qt::AlignCenter);
    title->setObjectName(QStringLiteral("sentTitle"));
    v->addWidget(title);
    v->addWidget(text(QStringLiteral("Check your Floop Chat for updates."), textFont(11), T::muted(), Qt::AlignCenter));
    v->addStretch();
    auto *back = new QPushButton(QStringLiteral("BACK TO NIMBO"));
    back->setObjectName(QStringLiteral("backToNimboButton"));
    back->setCursor(Qt::PointingHandCursor);
    back->setFont(textFont(9, QFont::DemiBold, Design::Default, 1.6));
    back->setStyleSheet(plainButtonCss(QStringLiteral("color: %1;").arg(css(T::blue()))));
    connect(back, &QPushButton::clicked, this, &NimboTriggerView::backToNimbo);
    v->addWidget(back, 0, Qt::AlignHCenter);
    v->addSpacing(20);
    return screen;
}

// Leaves the view altogether, where the header's back button on the same screen returns to the
// list.
void NimboTriggerView::backToNimbo()
{
    m_triggered = false;
    m_selectedFloop.reset();
    m_extraPrompt.clear();
    // The view is put back on its list before onBack runs, so it opens there next time and nothing
    // here touches the members after the callback.
    showCurrentScreen();
    if (onBack)
        onBack();
}
