/*
 * Shows what can be done with a finished recording, as a status line at the top and a block of
 * controls at the bottom. The constructor builds the fixed widgets once; setState then stores a
 * copy of the state and sets text, colour and visibility from it. Clicks mostly go out as signals
 * and change nothing here, so the owner has to answer with a new setState before the view follows.
 * Opening the posted link and revealing the saved file are handled directly. The click handlers
 * read m_state when they run, so they act on the latest state rather than on the one at
 * construction.
 */
#include "CallOverlayPostRecordingView.h"

#include "CallOverlayFittedText.h"
#include "CallOverlayPill.h"
#include "CallOverlayRecordButton.h"
#include "CallOverlaySpinner.h"
#include "CallOverlayStyle.h"
#include "CallRecordingController.h"
#include "FileManager.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

using S = CallOverlayStyle;

namespace {
// A recent row is at least 40 high (a 32 thumbnail with 4 above and below), so five rows with
// their 1 gaps need at least 204 and the list scrolls.
constexpr int recentListMaxHeight = 180;
constexpr int thumbWidth = 24;
constexpr int thumbHeight = 32;
// The bottom block keeps clear of the call page's own controls below it; a
// page that has stopped has none, and the space goes to its stopped layer.
constexpr int pageControlsMargin = 80;
constexpr int stoppedPageMargin = 12;

// Stands in for a missing picture at the same 24 by 32 size and corner radius, so rows with and
// without a thumbnail line up.
QPixmap placeholderThumbnail()
{
    QPixmap pm(thumbWidth, thumbHeight);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(S::white(0.1));
    p.drawRoundedRect(QRectF(0, 0, thumbWidth, thumbHeight), 3, 3);
    return pm;
}

// A row of controls, each line centred, that goes on to a further line when
// the view is too narrow for all of them: with the invite column open the
// call area is too narrow for the post button, the privacy picker and the
// record button side by side, and a row that cannot wrap squeezes them over
// one another.
class CentredFlowRow : public QLayout {
public:
    // Takes no parent: the row gets one when it is added to the bottom column.
    explicit CentredFlowRow(int spacing)
    {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(spacing);
    }
    // QLayout leaves its items to the subclass to free. Only the layout items are deleted here;
    // the widgets belong to their parent widget.
    ~CentredFlowRow() override
    {
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem *item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    // QList::value gives a null pointer outside the range, which is how Qt's own loops over a
    // layout find the end.
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override
    {
        // Out of range must give null and not assert: the destructor's loop ends on the null from
        // an empty list.
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    // Makes the column around this row ask for the height at its actual width, so a second line of
    // controls gets room instead of overlapping the files row.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    // All on one line.
    QSize sizeHint() const override
    {
        // Hidden items count as empty and are skipped, unless their size policy retains their
        // size. The shown counter adds a gap before each item but the first: widths 100, 110 and
        // 32 with spacing 8 make 258.
        int width = 0, height = 0, shown = 0;
        for (QLayoutItem *item : m_items) {
            if (item->isEmpty())
                continue;
            width += item->sizeHint().width() + (shown++ ? spacing() : 0);
            height = qMax(height, item->sizeHint().height());
        }
        const QMargins m = contentsMargins();
        return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
    }
    // One control a line.
    QSize minimumSize() const override
    {
        // The width is that of the widest control alone, which lets the view shrink until each
        // control has its own line. Reporting the one-line width here would stop the row from ever
        // wrapping.
        int width = 0, height = 0, shown = 0;
        for (QLayoutItem *item : m_items) {
            if (item->isEmpty())
                continue;
            width = qMax(width, item->sizeHint().width());
            height += item->sizeHint().height() + (shown++ ? spacing() : 0);
        }
        const QMargins m = contentsMargins();
        return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
    }

private:
    // Lays the items out in `rect` (or only measures); returns the height taken.
    int arrange(const QRect &rect, bool place) const
    {
        // Works in two passes: items are first split into lines, then each line is measured and,
        // if asked, placed. Measuring and placing share this code so that the height promised by
        // heightForWidth is the height setGeometry uses.
        const QRect area = rect.marginsRemoved(contentsMargins());
        QList<QList<QLayoutItem *>> lines;
        int lineWidth = 0;
        for (QLayoutItem *item : m_items) {
            if (item->isEmpty())
                continue;
            const int w = item->sizeHint().width();
            // A line breaks when the next control and its gap no longer fit. In an area 200 wide
            // with spacing 8, widths 100, 110 and 32 give two lines: 100 + 8 + 110 is 218 and
            // breaks, then 110 + 8 + 32 is 150 and fits. The lineWidth test lets a control wider
            // than the area still take a line without leaving an empty one before it.
            if (lines.isEmpty() || (lineWidth > 0 && lineWidth + spacing() + w > area.width())) {
                lines.append(QList<QLayoutItem *>());
                lineWidth = 0;
            }
            lineWidth += (lines.last().isEmpty() ? 0 : spacing()) + w;
            lines.last().append(item);
        }
        int y = area.y();
        for (const QList<QLayoutItem *> &line : lines) {
            int width = 0, height = 0;
            for (QLayoutItem *item : line) {
                width += item->sizeHint().width();
                height = qMax(height, item->sizeHint().height());
            }
            width += spacing() * int(line.size() - 1);
            if (place) {
                // A line of 150 in an area of 200 starts 25 in. One wider than the area starts at
                // the left edge, not at a negative offset.
                int x = area.x() + qMax(0, (area.width() - width) / 2);
                for (QLayoutItem *item : line) {
                    const QSize size = item->sizeHint().boundedTo(QSize(area.width(), height));
                    item->setGeometry(QRect(QPoint(x, y + (height - size.height()) / 2), size));
                    x += size.width() + spacing();
                }
            }
            y += height + spacing();
        }
        const QMargins m = contentsMargins();
        // The loop adds a gap after the last line too, so one is taken off again: lines of 30 and
        // 32 with spacing 8 leave y at 78 and return 70. With no lines there is no gap to remove.
        return (lines.isEmpty() ? 0 : y - spacing() - area.y()) + m.top() + m.bottom();
    }

    // Owned by this layout, in the order they are shown.
    QList<QLayoutItem *> m_items;
};

// Builds one half of the privacy picker. The value goes into the object name only; the caller
// connects the click and setState draws the selection.
CallOverlayPill *segment(const QString &label, const QString &value, QWidget *parent)
{
    auto *pill = new CallOverlayPill(parent);
    pill->setObjectName(QStringLiteral("privacy_") + value);
    pill->row()->setContentsMargins(0, 2, 0, 2);
    auto *text = S::label(label, S::font(10, QFont::Medium), S::white());
    text->setAlignment(Qt::AlignCenter);
    pill->row()->addWidget(text, 1);
    return pill;
}
} // namespace

// Leaves the widgets without any state applied: which of them show, and the texts of the file name
// and clip count, are settled by setState.
CallOverlayPostRecordingView::CallOverlayPostRecordingView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("postRecordingView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    // Top row: one status element at the right.
    // A status is as wide as the call area allows, so that it reads in a few lines.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(S::topRowMargin, S::topRowMargin, S::topRowMargin, 0);
    top->addStretch(1);
    m_postingPill = new CallOverlayPill(this);
    m_postingPill->setObjectName(QStringLiteral("postingPill"));
    m_postingPill->setFill(S::blue(0.7), 12);
    // A pill's own vertical policy is Fixed, which would hold it at its preferred height; a text
    // that wraps over several lines needs that height free to change.
    m_postingPill->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_postingPill->row()->setContentsMargins(10, 5, 10, 5);
    m_postingPill->row()->setSpacing(5);
    m_postingPill->row()->addWidget(new CallOverlaySpinner(11, S::white()));
    m_postingLabel = new CallOverlayFittedText(S::statusLines, this);
    m_postingLabel->setText(QStringLiteral("Posting..."));
    m_postingLabel->setFont(S::font(10, QFont::Medium));
    // The 5 is the pill's padding above and below the text, as set on its row; change both
    // together.
    m_postingLabel->fitInto(S::statusTextRoom(5), S::statusFloorSize);
    S::setLabelColor(m_postingLabel, S::white());
    m_postingLabel->setObjectName(QStringLiteral("postingLabel"));
    m_postingPill->row()->addWidget(m_postingLabel);
    top->addWidget(m_postingPill);

    m_viewFloopButton = new CallOverlayPill(this);
    m_viewFloopButton->setObjectName(QStringLiteral("viewFloopButton"));
    m_viewFloopButton->setFill(S::green(0.3), 12);
    m_viewFloopButton->row()->setContentsMargins(10, 5, 10, 5);
    m_viewFloopButton->row()->setSpacing(4);
    m_viewFloopButton->row()->addWidget(S::symbolLabel(QStringLiteral("checkmark.circle.fill"), 11, S::green()));
    m_viewFloopButton->row()->addWidget(S::label(QStringLiteral("View Floop"), S::font(10, QFont::Medium), S::white()));
    connect(m_viewFloopButton, &QAbstractButton::clicked, this, [this] { openPostedFloop(); });
    top->addWidget(m_viewFloopButton);

    m_statusPill = new CallOverlayPill(this);
    m_statusPill->setObjectName(QStringLiteral("statusPill"));
    m_statusPill->setFill(S::black(0.7), 8);
    m_statusPill->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_statusPill->row()->setContentsMargins(8, S::statusPadding, 8, S::statusPadding);
    m_statusLabel = new CallOverlayFittedText(S::statusLines, this);
    m_statusLabel->setFont(S::font(10, QFont::Normal, S::Design::monospaced));
    m_statusLabel->fitInto(S::statusTextRoom(S::statusPadding), S::statusFloorSize);
    S::setLabelColor(m_statusLabel, S::green());
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusPill->row()->addWidget(m_statusLabel);
    top->addWidget(m_statusPill);
    column->addLayout(top);
    column->addStretch(1);

    // Bottom block.
    auto *bottom = new QVBoxLayout;
    // Kept because setState changes this block's bottom margin.
    m_bottom = bottom;
    bottom->setSpacing(8);
    bottom->setContentsMargins(12, 0, 12, pageControlsMargin);

    auto *actions = new CentredFlowRow(8);
    m_postButton = new CallOverlayPill(this);
    m_postButton->setObjectName(QStringLiteral("postFloopButton"));
    m_postButton->setFill(S::blue(), 10);
    m_postButton->row()->setContentsMargins(14, 7, 14, 7);
    m_postButton->row()->setSpacing(5);
    m_postButton->row()->addWidget(S::symbolLabel(QStringLiteral("square.and.arrow.up"), 11, S::white()));
    m_postButton->row()->addWidget(S::label(QStringLiteral("Post Floop"), S::font(11, QFont::DemiBold), S::white()));
    // The privacy is read at the click, so it is the one last given to setState.
    connect(m_postButton, &QAbstractButton::clicked, this, [this] { emit postFloopRequested(m_state.postPrivacy); });
    actions->addWidget(m_postButton);

    // Segmented privacy choice, 130 points scaled to 0.85.
    auto *picker = new CallOverlayPill(this);
    picker->setObjectName(QStringLiteral("privacyPicker"));
    picker->setFill(S::white(0.12), 6);
    // 110.5 rounds to 111. Less the margins of 2 on each side and the gap of 2, the two segments
    // share 105.
    picker->setFixedWidth(qRound(130 * 0.85));
    picker->row()->setContentsMargins(2, 2, 2, 2);
    picker->row()->setSpacing(2);
    m_publicSegment = segment(QStringLiteral("Public"), QStringLiteral("public"), picker);
    m_unlistedSegment = segment(QStringLiteral("Unlisted"), QStringLiteral("unlisted"), picker);
    picker->row()->addWidget(m_publicSegment, 1);
    picker->row()->addWidget(m_unlistedSegment, 1);
    // Choosing a segment does not move the highlight; that follows when setState arrives with the
    // new postPrivacy.
    connect(m_publicSegment, &QAbstractButton::clicked, this, [this] { emit privacyChosen(QStringLiteral("public")); });
    connect(m_unlistedSegment, &QAbstractButton::clicked, this,
            [this] { emit privacyChosen(QStringLiteral("unlisted")); });
    actions->addWidget(picker);

    m_recordButton = new CallOverlayRecordButton(32, 20, 0.5, this);
    m_recordButton->setObjectName(QStringLiteral("recordAgainButton"));
    // Hidden, it keeps its place: Post Floop and the privacy choice stay put.
    QSizePolicy keepPlace = m_recordButton->sizePolicy();
    // With this set, a hidden button does not count as empty to a layout, so CentredFlowRow still
    // includes its width when it centres the line.
    keepPlace.setRetainSizeWhenHidden(true);
    m_recordButton->setSizePolicy(keepPlace);
    connect(m_recordButton, &QAbstractButton::clicked, this, &CallOverlayPostRecordingView::recordAgainRequested);
    actions->addWidget(m_recordButton);
    bottom->addLayout(actions);

    auto *files = new QHBoxLayout;
    m_savedFileButton = new CallOverlayPill(this);
    m_savedFileButton->setObjectName(QStringLiteral("savedFileButton"));
    m_savedFileButton->row()->setSpacing(3);
    m_savedFileButton->row()->addWidget(S::symbolLabel(QStringLiteral("folder"), 9, S::white(0.5)));
    m_savedFileName = S::label(QString(), S::font(8, QFont::Normal, S::Design::monospaced), S::white(0.5));
    m_savedFileName->setObjectName(QStringLiteral("savedFileName"));
    m_savedFileButton->row()->addWidget(m_savedFileName);
    // Without a saved path the click does nothing, though setState also hides the button then.
    connect(m_savedFileButton, &QAbstractButton::clicked, this, [this] {
        if (const std::optional<QString> path = m_state.savedRecordingPath)
            FileManager::revealFile(*path);
    });
    files->addWidget(m_savedFileButton);
    files->addStretch(1);
    m_countButton = new CallOverlayPill(this);
    m_countButton->setObjectName(QStringLiteral("recentCountButton"));
    m_countLabel = S::label(QString(), S::font(9, QFont::Medium), S::white(0.5));
    m_countLabel->setObjectName(QStringLiteral("recentCountLabel"));
    m_countButton->row()->addWidget(m_countLabel);
    // Asks for the opposite of the list's current state. The list itself opens or closes only when
    // setState brings the new value back.
    connect(m_countButton, &QAbstractButton::clicked, this,
            [this] { emit showRecentListRequested(!m_state.showRecentList); });
    files->addWidget(m_countButton);
    bottom->addLayout(files);

    m_recentFrame = new CallOverlayPill(this);
    m_recentFrame->setObjectName(QStringLiteral("recentList"));
    m_recentFrame->setFill(S::black(0.8), 8);
    m_recentScroll = new QScrollArea(m_recentFrame);
    m_recentScroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the scroll area, so rows are fitted to it and the
    // horizontal bar can stay off.
    m_recentScroll->setWidgetResizable(true);
    m_recentScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_recentScroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_recentRows = new QVBoxLayout(content);
    m_recentRows->setContentsMargins(0, 0, 0, 0);
    m_recentRows->setSpacing(1);
    // QScrollArea::setWidget switches the widget's background filling on, so it has to be switched
    // off again after this call; doing it only before would not last.
    m_recentScroll->setWidget(content);
    // The list lies on the column's own background.
    content->setAutoFillBackground(false);
    m_recentFrame->row()->addWidget(m_recentScroll);
    bottom->addWidget(m_recentFrame);

    column->addLayout(bottom);

    // The privacy segments and the recent rows are not listed, as each lies inside a widget that
    // is.
    for (QWidget *hit : {static_cast<QWidget *>(m_postingPill), static_cast<QWidget *>(m_viewFloopButton),
                         static_cast<QWidget *>(m_statusPill), static_cast<QWidget *>(m_postButton),
                         static_cast<QWidget *>(picker), static_cast<QWidget *>(m_recordButton),
                         static_cast<QWidget *>(m_savedFileButton), static_cast<QWidget *>(m_countButton),
                         static_cast<QWidget *>(m_recentFrame)})
        hit->setProperty("overlayHit", true);
}

// Empty parts are skipped, so a trailing slash does no harm: "/clips/a/" gives "a", and "/" alone
// gives an empty text.
QString CallOverlayPostRecordingView::lastPathComponent(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// Returns a null pixmap when there is no path or the file cannot be read as an image;
// rebuildRecentRows then uses the placeholder.
QPixmap CallOverlayPostRecordingView::thumbnail(const std::optional<QString> &path)
{
    if (!path)
        return {};
    const QImage image = QImageReader(*path).read();
    if (image.isNull())
        return {};
    // The pixmap holds 48 by 64 pixels but is drawn on in 24 by 32 units, which keeps it sharp on
    // dense screens. The ratio has to be set before the painter starts for those units to apply.
    const qreal ratio = 2;
    QPixmap pm(QSize(thumbWidth, thumbHeight) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, thumbWidth, thumbHeight);
    QPainterPath clip;
    clip.addRoundedRect(frame, 3, 3);
    p.setClipPath(clip);
    // The picture fills a 9:16 shape centred on the frame, cut to the frame.
    const QSizeF portrait = QSizeF(9, 16).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
    // Covering 24 by 32 makes the portrait shape 24 by about 42.7. A 1080 by 1920 image fills
    // exactly that and loses about 5.3 at the top and bottom; a 1920 by 1080 one grows to about
    // 75.9 by 42.7 and is cut mostly at the sides.
    const QSizeF scaled = QSizeF(image.size()).scaled(portrait, Qt::KeepAspectRatioByExpanding);
    QRectF target(QPointF(0, 0), scaled);
    target.moveCenter(frame.center());
    p.drawImage(target, image);
    p.end();
    return pm;
}

// Can be called with the same state again: everything is set from the argument, and the recent
// rows are rebuilt only if their list differs.
void CallOverlayPostRecordingView::setState(const State &state)
{
    m_state = state;
    const bool posting = state.posting;
    const std::optional<QString> &posted = state.postedFloopURL;
    const QString &status = state.recordingStatus;
    m_postingPill->setVisible(posting);
    m_postingLabel->setText(state.postNote.isEmpty() ? QStringLiteral("Posting...") : state.postNote);
    // One element at a time: posting, else the posted link, else the status;
    // except that a film posted without its sound says so beside its link for
    // as long as the link shows (a whole one adds nothing to the link).
    const bool besideLink = status == CallRecordingController::postedSilentStatus;
    // With a link and an ordinary status only the link shows; with a link and postedSilentStatus
    // both do; with no link a non-empty status shows alone. While posting, both are hidden.
    m_viewFloopButton->setVisible(!posting && posted.has_value());
    m_statusPill->setVisible(!posting && !status.isEmpty() && (!posted || besideLink));
    m_statusLabel->setText(status);
    S::setLabelColor(m_statusLabel, S::statusColor(state.severity));

    m_postButton->setEnabled(!posting);
    m_recordButton->setVisible(state.canRecordAgain);
    // With no recording again on offer the margin drops from 80 to 12, moving the block 68 lower.
    m_bottom->setContentsMargins(12, 0, 12, state.canRecordAgain ? pageControlsMargin : stoppedPageMargin);
    // Anything other than exactly "public" is shown as unlisted, so one segment is always
    // highlighted.
    const bool isPublic = state.postPrivacy == QLatin1String("public");
    m_publicSegment->setFill(isPublic ? S::white(0.3) : QColor(Qt::transparent), 5);
    m_unlistedSegment->setFill(isPublic ? QColor(Qt::transparent) : S::white(0.3), 5);
    m_publicSegment->setProperty("selected", isPublic);
    m_unlistedSegment->setProperty("selected", !isPublic);

    const std::optional<QString> &saved = state.savedRecordingPath;
    m_savedFileButton->setVisible(saved.has_value());
    m_savedFileName->setText(saved ? lastPathComponent(*saved) : QString());

    const QList<RecentRecording> &recent = state.recentRecordings;
    // A single clip offers no list to open, so the label is never seen reading "1 clips".
    m_countButton->setVisible(recent.size() >= 2);
    m_countLabel->setText(QString::number(recent.size()) + QStringLiteral(" clips"));
    // A rebuild reads each thumbnail from disk and replaces every row, so it is skipped while the
    // list compares equal. That also means a thumbnail file rewritten under an unchanged entry is
    // not read again.
    if (recent != m_shownRecordings)
        rebuildRecentRows(recent);
    m_recentFrame->setVisible(state.showRecentList);
}

// Replaces all rows, records the list they were built from for the next comparison, and sizes the
// scroll area to them.
void CallOverlayPostRecordingView::rebuildRecentRows(const QList<RecentRecording> &recordings)
{
    // Also takes out the stretch left at the end by the previous build, which has no widget.
    while (QLayoutItem *item = m_recentRows->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // The row goes from sight at once but is deleted later, since this may run inside the
            // click of its own "Post" button, which must outlive its handler.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_shownRecordings = recordings;
    int height = 0;
    for (const RecentRecording &recording : recordings) {
        // Has no parent yet; adding it to m_recentRows hands it to the scrolled content.
        auto *row = new CallOverlayPill;
        row->setObjectName(QStringLiteral("recentRow"));
        row->setProperty("recordingId", recording.id);
        row->setFill(S::white(0.03), 0);
        row->row()->setContentsMargins(8, 4, 8, 4);
        row->row()->setSpacing(6);
        auto *thumb = new QLabel;
        thumb->setObjectName(QStringLiteral("recentThumbnail"));
        thumb->setFixedSize(thumbWidth, thumbHeight);
        const QPixmap picture = thumbnail(recording.thumbnailPath);
        thumb->setPixmap(picture.isNull() ? placeholderThumbnail() : picture);
        thumb->setProperty("placeholder", picture.isNull());
        row->row()->addWidget(thumb);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        // A long name ends in an ellipsis rather than pushing "Post" out of the row.
        auto *name = new CallOverlayFittedText(1);
        name->setText(recording.filename);
        name->setFont(S::font(8, QFont::Normal, S::Design::monospaced));
        S::setLabelColor(name, S::white(0.7));
        name->setObjectName(QStringLiteral("recentFilename"));
        texts->addWidget(name);
        auto *size = S::label(recording.sizeMB + QStringLiteral("MB"), S::font(7, QFont::Normal), S::white(0.4));
        size->setObjectName(QStringLiteral("recentSize"));
        texts->addWidget(size);
        row->row()->addLayout(texts, 1);
        auto *post = new CallOverlayPill;
        post->setObjectName(QStringLiteral("postRecentButton"));
        post->setFill(S::blue(), 6);
        post->row()->setContentsMargins(8, 3, 8, 3);
        post->row()->addWidget(S::label(QStringLiteral("Post"), S::font(9, QFont::DemiBold), S::white()));
        // The recording is captured by value, so it stays valid after the lists change, while the
        // privacy is read at the click.
        connect(post, &QAbstractButton::clicked, this,
                [this, recording] { emit postRecentRequested(recording, m_state.postPrivacy); });
        row->row()->addWidget(post);
        m_recentRows->addWidget(row);
        // The 1 is the spacing of m_recentRows and must match it. Three rows of 40 make 122.
        height += row->sizeHint().height() + (height > 0 ? 1 : 0);
    }
    // Takes up spare height so that the rows stay together at the top.
    m_recentRows->addStretch(1);
    m_recentScroll->setFixedHeight(qMin(height, recentListMaxHeight));
}

// Does nothing without a link, or with one that fails the checks below.
void CallOverlayPostRecordingView::openPostedFloop()
{
    const std::optional<QString> posted = m_state.postedFloopURL;
    if (!posted)
        return;
    // Strict parsing makes a malformed link invalid where the default mode would try to repair it.
    // QUrl gives the scheme in lower case, so "HTTPS" passes the comparison; a link without a
    // scheme or host is refused.
    const QUrl url(*posted, QUrl::StrictMode);
    // The link comes from the platform: only a web link is opened.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return;
    QDesktopServices::openUrl(url);
}
