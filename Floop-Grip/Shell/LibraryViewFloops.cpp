// The library's "Your Floops" section: the user's posted floops in a grid, the
// pick for a reel, the length chips and the reel request.
#include "LibraryView.h"

#include "DekClampedText.h"
#include "FloopTile.h"
#include "NimboSpinner.h"
#include "NimboThumbnail.h"
#include "ShellStyle.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Makes a frameless scroll area that lets what lies behind it show through. The style sheet rule
// names QScrollArea only, so the viewport, a plain widget of its own, has its background fill
// switched off separately. The widget placed inside later needs the same treatment from the
// caller.
QScrollArea *transparentScroll(QWidget *parent, const QString &name)
{
    auto *s = new QScrollArea(parent);
    s->setObjectName(name);
    s->setWidgetResizable(true);
    s->setFrameShape(QFrame::NoFrame);
    s->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    s->viewport()->setAutoFillBackground(false);
    return s;
}
} // namespace

// Builds only the frame: an empty scroll area for the grid and an empty head with a layout.
// rebuildFloops() and rebuildFloopsHead() fill them and use both pointers without a null check, so
// this has to run before either of them.
QWidget *LibraryView::buildFloopsSection()
{
    auto *section = new QWidget(this);
    section->setObjectName(QStringLiteral("floopsSection"));
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_floopsScroll = transparentScroll(section, QStringLiteral("floopsScroll"));
    m_floopsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The stretch of 1 gives the grid all the spare height, while the head below keeps to the
    // height its content asks for.
    col->addWidget(m_floopsScroll, 1);
    // The hint and the reel controls sit under the grid: the first pick swaps
    // one for the other without moving a tile from under the pointer.
    m_floopsHead = new QWidget(section);
    m_floopsHead->setObjectName(QStringLiteral("floopsHead"));
    auto *headLayout = new QVBoxLayout(m_floopsHead);
    headLayout->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_floopsHead);
    // Each scroll step tests whether the last tile has come into view. A grid too short to scroll
    // sends no such signal, which is why rebuildFloops() also queues a check of its own.
    connect(m_floopsScroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &LibraryView::checkPaging);
    return section;
}

// Flips one id in the pick and restyles the tiles in place. Grid tiles and strip items both land
// here, so clicking a picture in the strip unpicks that floop. The set holds ids, not clips or
// widgets, so a pick outlives a rebuild of the grid.
void LibraryView::toggleFloop(const QString &id)
{
    if (m_selectedFloops.contains(id))
        m_selectedFloops.remove(id);
    else
        m_selectedFloops.insert(id);
    refreshPicks();
}

void LibraryView::refreshPicks()
{
    // Under another filter only the set of ids changes. Tiles built later read it in
    // floopThumbnail().
    if (m_filter != Filter::floops)
        return;
    rebuildFloopsHead();
    // With no grid standing there is nothing to restyle, so the whole section is built instead,
    // which applies the picks along the way.
    if (!m_floopsGridBox) {
        rebuildFloops();
        return;
    }
    for (auto *tile : m_floopsGridBox->findChildren<FloopTile *>(QStringLiteral("floopTile")))
        applyPick(tile, m_selectedFloops.contains(tile->property("floopId").toString()));
    // Leaves 10 more pixels under the grid while the reel controls show: a bottom margin of 18
    // instead of 8. rebuildFloops() computes the same margin, and the two must stay equal or the
    // grid would shift at the next rebuild.
    if (auto *grid = qobject_cast<QGridLayout *>(m_floopsGridBox->layout()))
        grid->setContentsMargins(14, 8, 14, 8 + (m_selectedFloops.isEmpty() ? 0 : 10));
}

void LibraryView::applyPick(QWidget *widget, bool picked)
{
    // A tile already in the wanted state is left alone, which spares a style sheet pass over the
    // whole grid on each click. The "styled" flag covers the first call: an unset "picked"
    // property reads as false, so without the flag a new unpicked tile would look finished and
    // never get its background and border.
    auto *tile = qobject_cast<FloopTile *>(widget);
    if (!tile || (tile->property("picked").toBool() == picked && tile->property("styled").toBool()))
        return;
    tile->setProperty("picked", picked);
    tile->setProperty("styled", true);
    // The unpicked border is transparent rather than absent, so the 2 pixels stay reserved and the
    // content does not jump when the tile is picked.
    tile->setStyleSheet(QStringLiteral("QPushButton#floopTile{background:%1;border:2px solid %2;border-radius:10px;}")
                            .arg(ShellStyle::css(T::card()),
                                 ShellStyle::css(picked ? T::purple() : QColor(Qt::transparent))));
    QLabel *check = tile->findChild<QLabel *>(QStringLiteral("floopCheck"));
    if (picked && !check) {
        check = new QLabel(tile);
        check->setObjectName(QStringLiteral("floopCheck"));
        check->setFixedSize(16, 16);
        check->setStyleSheet(QStringLiteral("background:white;border-radius:7px;"));
        check->setPixmap(ShellStyle::symbol(QStringLiteral("checkmark.circle.fill"), 16, T::purple()));
        // Lets a click on the check mark fall through to the tile, so it can be unpicked there
        // too.
        check->setAttribute(Qt::WA_TransparentForMouseEvents);
        tile->setCorner(check);
        check->show();
    } else if (!picked && check) {
        // The tile has to let go of the label before it is deleted. Deletion waits for the event
        // loop, so the label is still a child for a while; clearing its name keeps findChild()
        // from returning the dying label if the tile is picked again before then.
        tile->setCorner(nullptr);
        check->hide();
        check->deleteLater();
        check->setObjectName(QString());
    }
}

// Rebuilds the head so that the chip equal to the new value is drawn as current. The text is
// stored as given and handed to createReel() unchanged; one that is not in reelDurations leaves
// all chips plain.
void LibraryView::setReelDuration(const QString &duration)
{
    m_reelDuration = duration;
    rebuildFloopsHead();
}

// Walks the manager's list and keeps the picked clips, so the order in which they were clicked is
// lost: picking c and then a from a, b, c gives a, c. A picked id that the list does not hold is
// left out, and without a manager the result is empty.
QList<NimboManager::FloopClip> LibraryView::pickedFloops() const
{
    QList<NimboManager::FloopClip> out;
    if (!m_nimboManager)
        return out;
    for (const auto &clip : m_nimboManager->userFloops())
        if (m_selectedFloops.contains(clip.id))
            out.append(clip);
    return out;
}

void LibraryView::requestReel()
{
    // Guards against a second request during the sending look. The button is disabled then as
    // well, but this method is public and can be called without it.
    if (m_isCreatingReel)
        return;
    m_isCreatingReel = true;
    // The clips and the length are read here, at the moment of the request; changing the pick or
    // the chip afterwards does not alter what was passed.
    if (m_nimboManager)
        m_nimboManager->createReel(pickedFloops(), m_reelDuration);
    // Nothing waits for the agent: the sending look ends after a fixed time
    // whatever happened, and clears whatever is picked then.
    QTimer::singleShot(m_reelResetDelayMs, this, [this] {
        m_isCreatingReel = false;
        m_selectedFloops.clear();
        refreshPicks();
    });
    rebuildFloopsHead();
}

// Throws away the head's content and builds it anew from the pick, the length and the sending
// flag: a hint when nothing is picked, otherwise the strip, the chips and the button. Nothing in
// the head is updated in place, so whatever changes one of those three has to call this for it to
// show.
void LibraryView::rebuildFloopsHead()
{
    QLayout *layout = m_floopsHead->layout();
    // takeAt() hands over the layout item but not the widget it wraps, so each has to be disposed
    // of separately.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // It may hold the button whose click led here: drop it later.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    if (m_selectedFloops.isEmpty()) {
        auto *hint = ShellStyle::label(QStringLiteral("Tap to select · let Nimbo make a reel"), ShellStyle::font(10),
                                       ShellStyle::alpha(T::muted(), 0.3), m_floopsHead);
        hint->setObjectName(QStringLiteral("floopHint"));
        hint->setAlignment(Qt::AlignCenter);
        hint->setContentsMargins(0, 8, 0, 8);
        layout->addWidget(hint);
        // The layout would show a newly added child only on a later turn of the event loop;
        // showing it now avoids a moment with an empty head.
        hint->show();
        return;
    }
    auto *controls = new QWidget(m_floopsHead);
    controls->setObjectName(QStringLiteral("reelControls"));
    auto *col = new QVBoxLayout(controls);
    col->setContentsMargins(0, 10, 0, 10);
    col->setSpacing(8);

    // Strip of picked floops with a picture.
    auto *strip = transparentScroll(controls, QStringLiteral("reelStrip"));
    // The 40 pixel items plus the row's margins of 2 above and below make 44.
    strip->setFixedHeight(44);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *stripBody = new QWidget;
    auto *stripRow = new QHBoxLayout(stripBody);
    stripRow->setContentsMargins(14, 2, 14, 2);
    stripRow->setSpacing(6);
    for (const auto &clip : pickedFloops()) {
        // A pick without a loadable picture is missing from the strip only; requestReel() still
        // passes it on.
        if (!NimboThumbnail::isLoadableAddress(clip.thumbnailURL))
            continue;
        auto *item = new QPushButton(stripBody);
        item->setObjectName(QStringLiteral("stripItem"));
        item->setProperty("floopId", clip.id);
        item->setFixedSize(40, 40);
        item->setCursor(Qt::PointingHandCursor);
        item->setStyleSheet(QStringLiteral("QPushButton{border:1.5px solid %1;border-radius:8px;background:%2;}")
                                .arg(ShellStyle::css(T::purple()), ShellStyle::css(ShellStyle::alpha(T::muted(), 0.1))));
        // A border of 1.5 on both sides of the 40 pixel button leaves 37 for the picture.
        auto *pic = new NimboThumbnail(QSize(37, 37), 7, ShellStyle::alpha(T::muted(), 0.1), item);
        pic->setAttribute(Qt::WA_TransparentForMouseEvents);
        pic->move(1, 1);
        pic->load(clip.thumbnailURL);
        // The lambda outlives the loop's clip, so it keeps its own copy of the id.
        const QString id = clip.id;
        connect(item, &QPushButton::clicked, this, [this, id] { toggleFloop(id); });
        stripRow->addWidget(item);
    }
    stripRow->addStretch(1);
    strip->setWidget(stripBody);
    // Has to follow setWidget(), which turns the fill on for the widget it receives.
    stripBody->setAutoFillBackground(false);
    col->addWidget(strip);

    // Length chips.
    auto *chips = new QHBoxLayout;
    chips->setSpacing(4);
    chips->addStretch(1);
    for (const QString &d : reelDurations) {
        const bool current = d == m_reelDuration;
        auto *chip = new QPushButton(d, controls);
        chip->setObjectName(QStringLiteral("chip.") + d);
        chip->setProperty("current", current);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFont(ShellStyle::font(10, current ? QFont::DemiBold : QFont::Medium));
        chip->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:8px;"
                                           "padding:5px 12px;}")
                                .arg(ShellStyle::css(current ? QColor(Qt::white) : ShellStyle::alpha(T::muted(), 0.5)),
                                     ShellStyle::css(current ? ShellStyle::alpha(T::purple(), 0.4)
                                                             : ShellStyle::alpha(T::paper(), 0.04))));
        connect(chip, &QPushButton::clicked, this, [this, d] { setReelDuration(d); });
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    col->addLayout(chips);

    // Reel button.
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(14, 0, 14, 0);
    auto *button = new QPushButton(controls);
    button->setObjectName(QStringLiteral("reelButton"));
    button->setCursor(Qt::PointingHandCursor);
    button->setEnabled(!m_isCreatingReel);
    // A QPushButton takes its size from its own text and icon, not from a layout placed inside it.
    // With both empty here, the minimum height is what makes room for the content.
    button->setMinimumHeight(36);
    button->setStyleSheet(QStringLiteral("QPushButton{background:%1;border:none;border-radius:10px;}")
                              .arg(ShellStyle::css(ShellStyle::alpha(T::purple(), m_isCreatingReel ? 0.5 : 0.7))));
    auto *inner = new QHBoxLayout(button);
    inner->setContentsMargins(0, 10, 0, 10);
    inner->setSpacing(6);
    inner->addStretch(1);
    if (m_isCreatingReel) {
        inner->addWidget(new NimboSpinner(Qt::white, 12, button));
    } else {
        auto *emoji = new QLabel(button);
        emoji->setPixmap(ShellStyle::greyEmoji(ShellStyle::agentEmoji(), 12, 0.4));
        emoji->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(emoji);
    }
    const QString text = m_isCreatingReel ? QStringLiteral("Sending to Nimbo...")
                                          : QStringLiteral("Make a catchy reel (%1)").arg(m_selectedFloops.size());
    auto *label = ShellStyle::label(text, ShellStyle::font(11, QFont::DemiBold), Qt::white, button);
    label->setObjectName(QStringLiteral("reelButtonText"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(label);
    inner->addStretch(1);
    connect(button, &QPushButton::clicked, this, &LibraryView::requestReel);
    buttonRow->addWidget(button);
    col->addLayout(buttonRow);
    layout->addWidget(controls);
    controls->show();
}

void LibraryView::floopsModelChanged()
{
    // While a rebuild is queued, further changes need no check: the queued call reads the
    // manager's state when it runs, so a burst of signals ends in one rebuild.
    if (!m_nimboManager || m_rebuildQueued)
        return;
    // Compares with the copies that rebuildFloops() took of what it last drew, so a signal that
    // changes neither the list nor the flag leaves the tiles and their pictures alone.
    if (m_nimboManager->userFloops() == m_shownFloops && m_nimboManager->isLoadingFloops() == m_shownLoading)
        return;
    m_rebuildQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so that a change reported while it runs can queue another
        // one.
        m_rebuildQueued = false;
        rebuildFloops();
    });
}

// Builds a complete new body off screen, then swaps it for the old one in the scroll area. It also
// refreshes the head, because the strip depends on the manager's list.
void LibraryView::rebuildFloops()
{
    if (m_filter != Filter::floops)
        return;
    rebuildFloopsHead();
    // Must be read before the old body is taken out; it is put back after the swap so that a newly
    // arrived page does not throw the user back to the top.
    const int scrollPos = m_floopsScroll->verticalScrollBar()->value();
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("floopsGrid"));
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // The old grid lives on until its deferred deletion, so these pointers would not clear
    // themselves in time. Left set, they would have refreshPicks() restyle the outgoing grid when
    // the new body has none.
    m_lastTile = nullptr;
    m_floopsGridBox = nullptr;
    const QList<NimboManager::FloopClip> floops =
        m_nimboManager ? m_nimboManager->userFloops() : QList<NimboManager::FloopClip>();
    const bool loading = m_nimboManager && m_nimboManager->isLoadingFloops();
    m_shownFloops = floops;
    m_shownLoading = loading;

    auto stateBox = [&](const QString &name) {
        auto *box = new QWidget(body);
        box->setObjectName(name);
        auto *v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        v->addSpacing(60 - 8);
        col->addWidget(box);
        return v;
    };
    // An empty list shows the loading or the empty state, depending on the flag. Once there are
    // floops the grid stays up during loading, with a small spinner beneath it for the next page.
    if (floops.isEmpty() && loading) {
        QVBoxLayout *v = stateBox(QStringLiteral("floopsLoading"));
        v->addWidget(new NimboSpinner(T::purple(), 18, body), 0, Qt::AlignHCenter);
        auto *t = ShellStyle::label(QStringLiteral("Loading your floops..."), ShellStyle::font(11),
                                    ShellStyle::alpha(T::muted(), 0.4), body);
        t->setAlignment(Qt::AlignCenter);
        v->addWidget(t);
    } else if (floops.isEmpty()) {
        QVBoxLayout *v = stateBox(QStringLiteral("floopsEmpty"));
        auto *e = new QLabel(body);
        e->setPixmap(ShellStyle::greyEmoji(ShellStyle::motifEmoji(), 24, 0.4));
        e->setAlignment(Qt::AlignCenter);
        v->addWidget(e);
        auto *t = ShellStyle::label(QStringLiteral("No floops yet"), ShellStyle::font(12),
                                    ShellStyle::alpha(T::muted(), 0.5), body);
        t->setAlignment(Qt::AlignCenter);
        v->addWidget(t);
    } else {
        auto *gridBox = new QWidget(body);
        m_floopsGridBox = gridBox;
        auto *grid = new QGridLayout(gridBox);
        grid->setContentsMargins(14, 8, 14, 8 + (m_selectedFloops.isEmpty() ? 0 : 10));
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(8);
        for (int c = 0; c < 3; ++c)
            grid->setColumnStretch(c, 1);
        for (int i = 0; i < floops.size(); ++i) {
            QWidget *tile = floopThumbnail(floops[i]);
            // Fills three columns row by row: index 7 goes to row 2, column 1, both counted from
            // zero.
            grid->addWidget(tile, i / 3, i % 3, Qt::AlignTop);
            // checkPaging() watches this tile to tell when the end of the list is near.
            if (i == floops.size() - 1)
                m_lastTile = tile;
        }
        col->addWidget(gridBox);
        if (loading) {
            auto *more = new NimboSpinner(T::purple(), 14, body);
            more->setObjectName(QStringLiteral("floopsMore"));
            col->addSpacing(12);
            col->addWidget(more, 0, Qt::AlignHCenter);
            col->addSpacing(12);
        }
    }
    // The scroll area stretches the body to at least its own height; this takes up the surplus so
    // that short content stays at the top.
    col->addStretch(1);
    // setWidget() would delete the previous body on the spot. Taking it out first makes it ours to
    // delete, and that can wait until the current event is over.
    if (QWidget *old = m_floopsScroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    m_floopsScroll->setWidget(body);
    body->setAutoFillBackground(false); // the scroll area turns it on
    m_floopsScroll->verticalScrollBar()->setValue(scrollPos);
    // The last tile may already be in view once laid out.
    QTimer::singleShot(0, this, &LibraryView::checkPaging);
}

QWidget *LibraryView::floopThumbnail(const NimboManager::FloopClip &clip)
{
    auto *tile = new FloopTile;
    tile->setObjectName(QStringLiteral("floopTile"));
    tile->setProperty("floopId", clip.id);
    tile->setCursor(Qt::PointingHandCursor);
    // The picture, then two whole lines of title.
    const QFont captionFont = ShellStyle::font(9, QFont::Medium);
    // 80 is the top margin of 2 plus the picture's 78, and 10 is the caption's margins of 5 above
    // and below. With a line spacing of 11 the tile is 80 + 22 + 10 = 112 high, whatever the
    // length of the title, so rows stay even.
    tile->setFixedHeight(80 + 2 * QFontMetrics(captionFont).lineSpacing() + 10);
    // A small minimum lets the three columns shrink with the view instead of being held open by
    // their content.
    tile->setMinimumWidth(10);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *col = new QVBoxLayout(tile);
    col->setContentsMargins(2, 2, 2, 0);
    col->setSpacing(0);
    auto *picture = new NimboThumbnail(QSize(110, 78), 8, ShellStyle::alpha(T::muted(), 0.06), tile);
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    picture->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    picture->setMinimumSize(10, 78);
    picture->setMaximumHeight(78);
    if (NimboThumbnail::isLoadableAddress(clip.thumbnailURL))
        picture->load(clip.thumbnailURL);
    else
        picture->setOverlay(ShellStyle::greyEmoji(ShellStyle::motifEmoji(), 18, 0.3));
    col->addWidget(picture);
    const QString title = clip.title.isEmpty() ? QStringLiteral("(untitled)") : clip.title;
    // Two whole lines at most, the second ending in "…" when the title needs more.
    auto *captionBox = new QWidget(tile);
    captionBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *captionRow = new QVBoxLayout(captionBox);
    captionRow->setContentsMargins(6, 5, 6, 5);
    auto *caption = new DekClampedText(title, captionFont, ShellStyle::alpha(T::paper(), 0.8), 2, captionBox);
    caption->setObjectName(QStringLiteral("floopCaption"));
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Ignored keeps a long title's preferred width from pushing its column wider; the
    // height-for-width flag has the layout ask how tall the text is at the width it really gets.
    QSizePolicy captionPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    captionPolicy.setHeightForWidth(true);
    caption->setSizePolicy(captionPolicy);
    captionRow->addWidget(caption);
    captionRow->addStretch(1);
    col->addWidget(captionBox, 1);
    // Gives a new tile its first styling and brings back the check mark of a floop that was picked
    // before the rebuild.
    applyPick(tile, m_selectedFloops.contains(clip.id));
    const QString id = clip.id;
    connect(tile, &QPushButton::clicked, this, [this, id] { toggleFloop(id); });
    return tile;
}

void LibraryView::checkPaging()
{
    if (!m_lastTile || !m_nimboManager || m_filter != Filter::floops || !m_floopsScroll->isVisible())
        return;
    // While a new grid is being put in place the tile is not under the viewport yet.
    if (!m_floopsScroll->viewport()->isAncestorOf(m_lastTile))
        return;
    // mapTo() requires the viewport to be an ancestor of the tile, which the test above ensures.
    // One visible row of pixels is enough: in a viewport 400 high, a tile whose top is at 399
    // counts as in view and one at 400 does not.
    const QRect inViewport(m_lastTile->mapTo(m_floopsScroll->viewport(), QPoint(0, 0)), m_lastTile->size());
    if (inViewport.intersects(m_floopsScroll->viewport()->rect()))
        m_nimboManager->fetchMoreFloops();
}
