/*
 * Shows the agent's wishes as clickable rows, with a placeholder when there are none. The
 * constructor builds the fixed parts once, and each new state then goes through refresh(), which
 * sets what is visible and picks the rows with listedWishes(). It compares their content with what
 * was shown last, so an unchanged list just gets new ages and a changed one gets new rows from
 * row(). The card acts on nothing itself: clicks leave it as the signals wishChosen and
 * cancelAllRequested.
 */
#include "NimboWishesCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboGlowEmoji.h"
#include "NimboHubCards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
using T = NimboHubCards;
} // namespace

// Lays out heading, placeholder, rows, cancel button and footer from top to bottom. The parts that
// come and go are kept in members for refresh().
NimboWishesCard::NimboWishesCard(const State &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("wishesCard"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto *heading = DekLook::label(QStringLiteral("WISHES"), DekLook::font(10, QFont::DemiBold, DekLook::Design::standard, 3),
                                   DekLook::alpha(T::muted(), 0.5));
    heading->setObjectName(QStringLiteral("wishesHeading"));
    heading->setContentsMargins(4, 0, 0, 0);
    column->addWidget(heading);

    m_empty = new QWidget;
    m_empty->setObjectName(QStringLiteral("wishesEmpty"));
    auto *empty = new QVBoxLayout(m_empty);
    empty->setContentsMargins(0, 24, 0, 24);
    empty->setSpacing(6);
    empty->addWidget(new NimboGlowEmoji(24, 0.4, {{DekLook::alpha(T::purple(), 0.5), 8}, {DekLook::alpha(T::purple(), 0.25), 16}}),
                     0, Qt::AlignHCenter);
    auto *say = DekLook::label(QStringLiteral("Say \"nimbo\" in a FloopFloop video"), DekLook::font(12, QFont::Normal),
                               DekLook::alpha(T::muted(), 0.5));
    say->setObjectName(QStringLiteral("wishesEmptyText"));
    empty->addWidget(say, 0, Qt::AlignHCenter);
    column->addWidget(m_empty);

    // A layout of its own for the rows, so refresh() can empty and refill it by index without
    // touching the widgets above and below.
    m_rows = new QVBoxLayout;
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(10);
    column->addLayout(m_rows);

    m_cancelAll = new DekButton;
    m_cancelAll->setObjectName(QStringLiteral("cancelAllButton"));
    m_cancelAll->row()->setContentsMargins(0, 8, 0, 8);
    m_cancelAll->row()->addWidget(DekLook::label(QStringLiteral("CANCEL ALL"),
                                                 DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.5),
                                                 DekLook::alpha(T::orange(), 0.8)),
                                  1, Qt::AlignHCenter);
    connect(m_cancelAll, &QAbstractButton::clicked, this, &NimboWishesCard::cancelAllRequested);
    column->addWidget(m_cancelAll);

    m_footer = DekLook::label(QStringLiteral("Wishes disappear after 7 days"), DekLook::font(10, QFont::Normal),
                              DekLook::alpha(T::muted(), 0.3));
    m_footer->setObjectName(QStringLiteral("wishesFooter"));
    m_footer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_footer->setContentsMargins(0, 4, 0, 0);
    column->addWidget(m_footer);

    // Must stay last, because refresh() uses the placeholder, the rows, the button and the footer
    // without checking them for null.
    refresh();
}

// Replaces the whole state, so the caller passes the full list and the running count each time and
// not just what changed.
void NimboWishesCard::setState(const State &state)
{
    m_state = state;
    refresh();
}

// Filters first and counts afterwards, so skipped entries do not use up places. With 20 entries of
// which the first two are replies, the result is entries 3 to 17. The prefixes are compared with
// their case, so "re:" is not taken for a reply.
QList<NimboDispatch> NimboWishesCard::listedWishes(const QList<NimboDispatch> &all)
{
    QList<NimboDispatch> out;
    for (const NimboDispatch &d : all) {
        if (d.title.startsWith(QLatin1String("Re:")) || d.clipId.startsWith(QLatin1String("chat-")))
            continue;
        out.append(d);
        if (out.size() == maxRows)
            break;
    }
    return out;
}

void NimboWishesCard::refresh()
{
    const QList<NimboDispatch> &all = m_state.wishes;
    m_empty->setVisible(all.isEmpty());
    m_footer->setVisible(!all.isEmpty());
    // With a single running wish the button stays hidden; it appears from two on.
    m_cancelAll->setVisible(m_state.runningCount > 1);

    const QList<NimboDispatch> listed = listedWishes(all);
    // Rows are rebuilt only when what they show has changed; the manager
    // publishes the same list at every poll.
    QStringList shown;
    // Four strings per wish, in list order, so a change of order shows up as a difference too. A
    // field that row() starts to display has to be added here, or its changes will not reach the
    // screen.
    for (const NimboDispatch &d : listed)
        shown << d.clipId << d.title << d.creator << d.status;
    // The row count is checked along with the text. With no wishes at all both sides are empty and
    // the loop below has nothing to do.
    if (shown == m_shown && m_rows->count() == listed.size()) {
        // Only the ages move on.
        for (int i = 0; i < listed.size(); ++i)
            if (auto *when = m_rows->itemAt(i)->widget()->findChild<QLabel *>(QStringLiteral("wishTime")))
                when->setText(listed[i].timeAgo());
        return;
    }
    m_shown = shown;
    // The old rows are hidden at once, as deleteLater() leaves them alive until the event loop
    // runs and they would overlap the new ones. Deleting them directly would be risky if a click
    // on one of them led here, because its signal would still be running.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const NimboDispatch &d : listed) {
        DekButton *b = row(d);
        m_rows->addWidget(b);
        // Shown now, not on the next turn of the event loop.
        b->show();
    }
}

// Builds one row: icon, title with creator and age, a mark for the status, and a chevron. The
// button has no parent until refresh() adds it to the layout.
DekButton *NimboWishesCard::row(const NimboDispatch &wish)
{
    auto *button = new DekButton;
    button->setObjectName(QStringLiteral("wishRow"));
    // Lets a row be matched to its wish from outside, since all rows share one object name.
    button->setProperty("clipId", wish.clipId);
    DekBox::Style face;
    face.fill = T::card();
    face.radius = 14;
    button->setBoxStyle(face);
    // A button does not shrink below its natural width by default: a long title
    // would widen the whole hub past the popover instead of wrapping and eliding.
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    QHBoxLayout *row = button->row();
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);

    DekBox::Style circle;
    circle.shape = DekBox::Shape::circle;
    circle.fill = DekLook::alpha(T::paper(), 0.04);
    auto *icon = new DekBox(circle);
    icon->setFixedSize(40, 40);
    auto *iconRow = new QHBoxLayout(icon);
    iconRow->setContentsMargins(0, 0, 0, 0);
    iconRow->addWidget(new NimboGlowEmoji(20, 0.3, {{DekLook::alpha(T::purple(), 0.4), 6}}), 0, Qt::AlignCenter);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->setContentsMargins(0, 0, 0, 0);
    auto *title = new DekClampedText(wish.title, DekLook::font(13, QFont::Medium), DekLook::alpha(T::paper(), 0.9), 2);
    title->setObjectName(QStringLiteral("wishTitle"));
    texts->addWidget(title);
    auto *meta = new QHBoxLayout;
    meta->setSpacing(4);
    meta->setContentsMargins(0, 0, 0, 0);
    const QFont small = DekLook::font(10, QFont::Normal);
    // Without a creator the label is left out, so no lone "@" appears.
    if (!wish.creator.isEmpty()) {
        auto *creator = new DekClampedText(QStringLiteral("@") + wish.creator, small, DekLook::alpha(T::purple(), 0.6), 1);
        creator->setObjectName(QStringLiteral("wishCreator"));
        meta->addWidget(creator);
    }
    meta->addWidget(DekLook::label(QStringLiteral("•"), small, DekLook::alpha(T::muted(), 0.2)));
    auto *when = DekLook::label(wish.timeAgo(), small, DekLook::alpha(T::muted(), 0.35));
    when->setObjectName(QStringLiteral("wishTime"));
    meta->addWidget(when);
    meta->addStretch(1);
    texts->addLayout(meta);
    row->addLayout(texts, 1);

    // A finished wish gets the sparkles and a running one the spinner. Any other status adds no
    // mark, and the chevron follows the texts directly.
    if (wish.status == QLatin1String("done")) {
        auto *done = new DekSymbol(QStringLiteral("sparkles"), 13, DekLook::alpha(DekLook::rgb(210, 190, 60), 0.8));
        done->setObjectName(QStringLiteral("wishDone"));
        row->addWidget(done);
    } else if (wish.status == QLatin1String("running")) {
        auto *spinner = new DekSpinner(8, T::blue());
        spinner->setObjectName(QStringLiteral("wishRunning"));
        row->addWidget(spinner);
    }
    row->addWidget(new DekSymbol(QStringLiteral("chevron.right"), 11, DekLook::alpha(T::paper(), 0.1)));

    // The wish is captured by value. The lists it came from are replaced by later states or end
    // with refresh(), so a reference would not last until the click.
    connect(button, &QAbstractButton::clicked, this, [this, wish] { emit wishChosen(wish); });
    return button;
}
